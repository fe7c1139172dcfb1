// The health check: an MCP handshake ("initialize", then
// "notifications/initialized") with the stored token, whose outcome is
// whether the server accepted it; with a server that refuses the handshake's
// version, a stateless "server/discover" instead. And reconnect: renew, then
// check.
#include "app/core/server/stateless_mcp.h"
#include "app/core/status/status_bar_controller.h"

namespace wistmoor {

namespace {

const nlohmann::json& initializeParams() {
  static const nlohmann::json params = {
      {"protocolVersion", "2025-03-26"},
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "WistmoorAuth"}, {"version", "1.0"}}},
  };
  return params;
}

}  // namespace

void StatusBarController::checkHealth() {
  if (parts_.ledger) parts_.ledger->noteRun(JobLedger::Job::HealthCheck);
  auto self = shared_from_this();
  tokenReader_->read(
      [self](const Result<std::optional<std::string>>& token) { self->checkHealthWith(token); });
}

// On the main thread, with the token read for this call. The token's expiry
// is not examined: an expired one meets the client's renewal on 401.
void StatusBarController::checkHealthWith(const Result<std::optional<std::string>>& token) {
  // The keyring did not answer: nothing is known, and the next tick asks
  // again.
  if (!token.ok()) return;
  const bool stored = token.value().has_value();
  // A read that answered is the moment to see whether a renewal is due: the
  // token is about to run out, or an earlier renewal could not read the
  // keyring.
  if (stored) parts_.oauth->renewIfDue(*token.value());
  if (stored && !isCheckingHealth_) {
    isCheckingHealth_ = true;
    auto self = shared_from_this();
    parts_.loop.runInBackground([self] { self->runCheck(); });
    return;
  }
  // A token with a check in flight: that check decides.
  if (stored) return;
  mcpServerReachable_.reset();
  updateStatus();
}

// The check task, off the main thread. The verdict is posted as soon as the
// handshake (or the discovery) has an outcome; the session the check opened is ended after
// that, and the last posted step (which clears isCheckingHealth_) follows,
// so no second check overlaps the DELETE. Every path reaches that step,
// because every call completes within its time limit.
void StatusBarController::runCheck() {
  auto self = shared_from_this();
  const auto sessionBefore = mcpSessionId_;
  const auto initialized = mcpCall("initialize", initializeParams());
  // A server that speaks only the stateless revision refuses initialize
  // with -32022 whether or not it would take the token, so that refusal
  // says nothing about the token: the server is asked in its own revision,
  // and only a result counts. Every other reply object counts as before.
  const bool stateless = initialized && refusesProtocolVersion(*initialized);
  bool reachable = initialized.has_value();
  if (stateless) {
    const auto discovered = mcpCall(kDiscoverMethod, nlohmann::json::object(), McpFraming::Stateless);
    reachable = discovered && carriesResult(*discovered);
  }
  if (!reachable || stateless) {
    // No notification: the handshake failed, or the revision has none.
    parts_.loop.postToMain([self, reachable] {
      self->mcpServerReachable_ = reachable;
      self->updateStatus();
    });
  } else {
    // Any reply object counts, a JSON-RPC error too: the server took the
    // token.
    parts_.loop.postToMain([self] { self->mcpServerReachable_ = true; });
    mcpNotify("notifications/initialized");
    parts_.loop.postToMain([self] { self->updateStatus(); });
  }
  // A session handed out by this check's handshake is not needed any more:
  // each check opens its own, and a server keeps every one it is not told
  // about until its idle time-out. The verdict does not depend on this. A
  // refused handshake opened none.
  if (!stateless && mcpSessionId_ && mcpSessionId_ != sessionBefore) mcpEndSession();
  parts_.loop.postToMain([self] { self->isCheckingHealth_ = false; });
}

void StatusBarController::reconnect() {
  auto self = shared_from_this();
  parts_.loop.runInBackground([self] {
    self->parts_.oauth->refreshAccessToken();
    self->parts_.loop.postToMain([self] { self->checkHealth(); });
  });
}

}  // namespace wistmoor
