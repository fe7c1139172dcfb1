// The dashboard figures: GET <base URL>/api/stats, public and without
// credentials, independent of sign-in. The last fetch to complete wins; a
// failure keeps the figures shown.
#include "app/core/status/status_bar_controller.h"
#include "app/core/shared/url_encoding.h"
#include "common/http_client.h"

namespace wistmoor {

void StatusBarController::fetchStats() {
  if (parts_.ledger) parts_.ledger->noteRun(JobLedger::Job::Stats);
  HttpRequest request;
  request.method = "GET";
  request.url = mcpServerURL() + "/api/stats";
  request.idleTimeout = parts_.timeouts.stats;
  request.totalTimeout = parts_.timeouts.statsTotal;
  if (!isParsableUrl(request.url)) return;

  auto self = shared_from_this();
  parts_.loop.runInBackground([self, request = std::move(request)] {
    auto sent = self->http_.take()->send(request);
    // Any status: an error page that is a JSON object still counts.
    auto* reply = std::get_if<HttpResponse>(&sent);
    if (!reply) return;
    auto stats = readKnowledgeStats(reply->body);
    if (!stats) return;
    self->parts_.loop.postToMain([self, stats = std::move(*stats)] {
      self->stats_ = stats;
      self->updateStatus();
    });
  });
}

}  // namespace wistmoor
