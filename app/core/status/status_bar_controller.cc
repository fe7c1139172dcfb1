#include "app/core/status/status_bar_controller.h"

#include "app/core/credentials/jwt_helper.h"
#include "app/core/status/status_menu.h"

namespace wistmoor {

std::shared_ptr<StatusBarController> StatusBarController::create(Parts parts) {
  std::shared_ptr<StatusBarController> controller(new StatusBarController(std::move(parts)));
  controller->start();
  return controller;
}

StatusBarController::StatusBarController(Parts parts)
    : parts_(std::move(parts)), tokenReader_(AccessTokenReader::create(parts_.keychain, parts_.loop)) {}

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
