/*
 * Decides after a wake which periodic jobs are overdue and starts them. The job times are copied
 * from the ledger on the calling thread, a background task adds what the keyring and the
 * OAuthManager say, and due() judges the completed facts without side effects. A due renewal is
 * started from that task, after a bounded wait for the provider; the other jobs are posted to the
 * main thread only after that step.
 */
#include "app/core/status/wake_catch_up.h"

#include <string>
#include <thread>

#include "app/core/credentials/jwt_helper.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/shared/line_log.h"
#include "app/core/signin/oauth_manager.h"
#include "app/core/status/status_bar_controller.h"
#include "app/platform/event_loop.h"
#include "common/http_client.h"

namespace wistmoor {

namespace {

// Exactly one interval counts as passed: with 60 seconds, a run at 100 is due at 160 but not at
// 159. A start later than now gives a negative difference and so false.
bool hasPassed(WakeCatchUp::TimePoint since, WakeCatchUp::TimePoint now, std::chrono::seconds interval) {
  return now - since >= interval;
}

std::string describe(const WakeCatchUp::Due& due) {
  std::string out;
  auto add = [&out](const char* name) { out += out.empty() ? name : std::string(", ") + name; };
  if (due.renew) add("renewal");
  if (due.checkHealth) add("health check");
  if (due.fetchStats) add("statistics");
  return out;
}

}  // namespace

WakeCatchUp::Due WakeCatchUp::due(const Facts& facts) {
  Due due;
  // signedIn gates all three reasons: without a stored token there is no renewal, however old the
  // last one is.
  due.renew = facts.signedIn && (facts.tokenExpiring || facts.renewalOwed ||
                                 hasPassed(facts.lastRenewal, facts.now, OAuthManager::kRefreshInterval));
  due.checkHealth = due.renew || hasPassed(facts.lastHealthCheck, facts.now, StatusBarController::kHealthInterval);
  due.fetchStats = hasPassed(facts.lastStats, facts.now, StatusBarController::kStatsInterval);
  return due;
}

// The task holds shared ownership of both objects until it is done, but only a plain pointer to
// this WakeCatchUp, which therefore has to outlive it.
void WakeCatchUp::wake(std::shared_ptr<OAuthManager> oauth, std::shared_ptr<StatusBarController> controller) {
  Facts facts;
  const JobLedger& ledger = parts_.ledger;
  facts.now = ledger.now();
  facts.lastRenewal = ledger.lastRun(JobLedger::Job::Renewal);
  facts.lastHealthCheck = ledger.lastRun(JobLedger::Job::HealthCheck);
  facts.lastStats = ledger.lastRun(JobLedger::Job::Stats);

  // The keyring is read off the main thread: it may wait on the Secret
  // Service.
  parts_.loop.runInBackground([this, oauth = std::move(oauth), controller = std::move(controller), facts]() mutable {
    auto token = parts_.keychain.accessToken();
    facts.signedIn = token.has_value();
    // Asks whether the token will have expired a margin from now: at 12:00:00 with a one-minute
    // margin, a token that ends at 12:00:40 already counts. The test for a token comes first, so
    // an empty optional is not dereferenced.
    facts.tokenExpiring = token && JWTHelper::isTokenExpired(*token, facts.now + OAuthManager::kRenewBeforeExpiry);
    facts.renewalOwed = oauth->isRenewalOwed();
    Due due = WakeCatchUp::due(facts);
    if (!due.any()) return;
    parts_.log.writeLine("[Wake] due after sleep: " + describe(due));
    if (due.renew) {
      // Without an answer the renewal is sent all the same: it keeps the
      // tokens and is retried until the provider answers.
      if (!waitForAnswer(oauth->tokenEndpoint()))
        parts_.log.writeLine("[Wake] the provider does not answer yet; the renewal is retried until it does");
      oauth->refreshAccessToken();
    }
    // Posted after the renewal call has returned, so a health check is not queued ahead of it.
    parts_.loop.postToMain([controller, due] {
      if (due.checkHealth) controller->checkHealth();
      if (due.fetchStats) controller->fetchStats();
    });
  });
}

bool WakeCatchUp::waitForAnswer(const std::string& url) const {
  // The steady clock keeps the wait's length right even if the wall clock is corrected just after
  // the wake.
  auto deadline = std::chrono::steady_clock::now() + parts_.providerWait;
  HttpClient http;
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.idleTimeout = std::chrono::seconds(5);
  for (;;) {
    auto sent = http.send(request);
    if (sent.ok()) return true;
    // An address that is no URL is the renewal's own business: it does
    // nothing with it.
    if (sent.error().kind == HttpError::Kind::InvalidUrl) return true;
    // Gives up when the next pause would end past the deadline: with 60 and 2 seconds, a failure
    // at 59 returns at once. The deadline is looked at only between attempts, so a request under
    // way can overrun it.
    if (std::chrono::steady_clock::now() + parts_.providerRetry > deadline) return false;
    std::this_thread::sleep_for(parts_.providerRetry);
  }
}

}  // namespace wistmoor
