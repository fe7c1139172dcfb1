#include "app/core/status/status_bar_controller.h"

#include "app/core/credentials/jwt_helper.h"
#include "app/core/server/health_check.h"
#include "app/core/status/status_menu.h"

namespace wistmoor {

std::shared_ptr<StatusBarController> StatusBarController::create(Parts parts) {
  std::shared_ptr<StatusBarController> controller(new StatusBarController(std::move(parts)));
  controller->start();
  return controller;
}

StatusBarController::StatusBarController(Parts parts)
    : parts_(std::move(parts)),
      tokenReader_(AccessTokenReader::create(parts_.keychain, parts_.loop)),
      mcpClient_({parts_.keychain, parts_.info, *parts_.oauth, parts_.healthLog, parts_.timeouts}) {}

StatusBarController::~StatusBarController() {
  // Ticks and notifications reach the controller weakly and find it gone;
  // stopping and unregistering here only saves them the trip.
  if (healthTimer_) healthTimer_->stop();
  if (statsTimer_) statsTimer_->stop();
  if (observerId_) parts_.notificationCenter.removeObserver(observerId_);
}

void StatusBarController::start() {
  parts_.statusItem.setIcon(kStatusBarIcon);
  std::weak_ptr<StatusBarController> weak = weak_from_this();
  parts_.statusItem.attachMenu([weak](MenuAction action) {
    if (auto self = weak.lock()) self->perform(action);
  });
  updateStatus();

  observerId_ = parts_.notificationCenter.addObserver(std::string(kAuthStateChanged), [weak] {
    if (auto self = weak.lock()) self->onAuthChanged();
  });

  healthTimer_ = parts_.loop.startRepeatingTimer(kHealthInterval, [weak] {
    if (auto self = weak.lock()) self->checkHealth();
  });
  checkHealth();

  statsTimer_ = parts_.loop.startRepeatingTimer(kStatsInterval, [weak] {
    if (auto self = weak.lock()) self->fetchStats();
  });
  fetchStats();
}

void StatusBarController::updateStatus() {
  const std::uint64_t asked = ++rebuildsAsked_;
  auto self = shared_from_this();
  tokenReader_->read([self, asked](const Result<std::optional<std::string>>& token) {
    if (asked == self->rebuildsAsked_) self->rebuild(token);
  });
}

// Signed in, expiry and name all come from the one token read, so a change
// in the keyring never mixes two states in one menu.
void StatusBarController::rebuild(const Result<std::optional<std::string>>& token) {
  if (token.ok()) {
    const std::optional<std::string>& stored = token.value();
    tokenFacts_ = {stored.has_value(), stored && JWTHelper::isTokenExpired(*stored),
                   stored ? JWTHelper::displayName(*stored) : std::nullopt};
  }
  StatusMenuState state;
  state.signedIn = tokenFacts_.signedIn;
  if (state.signedIn) {
    state.expired = tokenFacts_.expired;
    state.displayName = tokenFacts_.displayName;
  }
  state.mcpServerReachable = mcpServerReachable_;
  state.stats = stats_;
  menu_ = buildStatusMenu(state);
  parts_.statusItem.showMenu(menu_);
}

void StatusBarController::onAuthChanged() {
  updateStatus();
  checkHealth();
}

void StatusBarController::onKeyringUnlocked() {
  updateStatus();
  checkHealth();
}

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

// The check task, off the main thread. The verdict is posted as soon as it
// is known, and the last posted step (which clears isCheckingHealth_)
// follows the end of the check's session.
void StatusBarController::runCheck() {
  auto self = shared_from_this();
  HealthCheckReport report;
  report.verdict = [self](bool reachable, bool settled) {
    self->parts_.loop.postToMain([self, reachable, settled] {
      self->mcpServerReachable_ = reachable;
      if (settled) self->updateStatus();
    });
  };
  report.notified = [self] { self->parts_.loop.postToMain([self] { self->updateStatus(); }); };
  runHealthCheck(mcpClient_, report);
  parts_.loop.postToMain([self] { self->isCheckingHealth_ = false; });
}

void StatusBarController::reconnect() {
  auto self = shared_from_this();
  parts_.loop.runInBackground([self] {
    self->parts_.oauth->refreshAccessToken();
    self->parts_.loop.postToMain([self] { self->checkHealth(); });
  });
}

void StatusBarController::fetchStats() {
  if (parts_.ledger) parts_.ledger->noteRun(JobLedger::Job::Stats);
  auto self = shared_from_this();
  parts_.loop.runInBackground([self] {
    auto stats = self->mcpClient_.fetchStats();
    if (!stats) return;
    self->parts_.loop.postToMain([self, stats = std::move(*stats)] {
      self->stats_ = stats;
      self->updateStatus();
    });
  });
}

void StatusBarController::login() { parts_.oauth->login(); }

void StatusBarController::logout() {
  // The sign-out deletes keyring items, and a keyring can stall: it runs off
  // the main thread, and the state change it posts once the tokens are gone
  // rebuilds the menu (onAuthChanged). A rebuild before that would read the
  // tokens that are still there and show the user signed in.
  parts_.loop.runInBackground([oauth = parts_.oauth] { oauth->logout(); });
  mcpServerReachable_.reset();
}

void StatusBarController::quit() { parts_.statusItem.terminate(); }

void StatusBarController::perform(MenuAction action) {
  switch (action) {
    case MenuAction::Login: return login();
    case MenuAction::Logout: return logout();
    case MenuAction::Reconnect: return reconnect();
    case MenuAction::Quit: return quit();
    case MenuAction::None: return;
  }
}

}  // namespace wistmoor
