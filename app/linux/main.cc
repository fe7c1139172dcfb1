// WistmoorAuth on Linux.
//
//   WistmoorAuth            runs the application (one instance per user)
//   WistmoorAuth --login    runs it and starts a sign-in at once
//   WistmoorAuth URL        hands a "wistmoor-auth:" URL to the running
//                           instance and exits (the URL-scheme handler)
#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/signin/browser_auth_session.h"
#include "app/core/settings/info_dictionary.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/shared/line_log.h"
#include "app/core/shared/notification_center.h"
#include "app/core/signin/oauth_manager.h"
#include "app/core/push/push_manager.h"
#include "app/core/status/status_bar_controller.h"
#include "app/core/status/wake_catch_up.h"
#include "app/linux/desktop/callback_channel.h"
#include "app/linux/desktop/dbus_notifier.h"
#include "app/linux/desktop/desktop_browser.h"
#include "app/linux/desktop/journal_log.h"
#include "app/linux/keyring/libsecret_store.h"
#include "app/linux/desktop/network_watcher.h"
#include "app/linux/desktop/qt_event_loop.h"
#include "app/linux/tray/qt_status_item.h"
#include "app/linux/desktop/quit_signals.h"
#include "app/linux/desktop/sleep_watcher.h"
#include "app/linux/desktop/unsupported_remote_notification_registrar.h"
#include "common/url_policy.h"

namespace {

using namespace std::chrono_literals;

// At quit, background tasks (a code exchange, a renewal, a push request,
// each allowed up to 60 s on the network) get this long to finish while
// everything they use still exists.
constexpr auto kQuitDrainLimit = 3s;

int handOver(int argc, char** argv, const std::string& url) {
  QCoreApplication app(argc, argv);
  wistmoor::Status sent = wistmoor::sendCallbackToRunningInstance(url);
  if (!sent) {
    std::fprintf(stderr, "WistmoorAuth: %s\n", sent.error().message.c_str());
    return 1;
  }
  return 0;
}

// Everything the running application is made of, in the order it is built.
// It is destroyed only once no background task can reach it any more.
struct Application {
  wistmoor::QtEventLoop loop;
  wistmoor::LibsecretStore secrets{[this](std::function<void()> task) { loop.runInBackground(std::move(task)); }};
  wistmoor::KeychainHelper keychain{secrets};
  wistmoor::InfoDictionary info;
  wistmoor::StdoutLineLog log;
  wistmoor::NotificationCenter notificationCenter;
  wistmoor::DesktopBrowser browser;
  wistmoor::DBusNotifier notifier{browser, log};
  wistmoor::UnsupportedRemoteNotificationRegistrar registrar;
  wistmoor::SystemWallClock wallClock;
  wistmoor::JobLedger ledger{wallClock};
  wistmoor::BrowserAuthSession authSession{browser, loop};
  std::shared_ptr<wistmoor::PushManager> push =
      wistmoor::PushManager::create({keychain, info, loop, notifier, registrar, log});
  std::shared_ptr<wistmoor::OAuthManager> oauth = wistmoor::OAuthManager::create(
      {keychain, info, loop, authSession, notifier, notificationCenter, push, log, &ledger});
  wistmoor::CallbackServer callbacks{[this](const std::string& url) { return authSession.deliverCallback(url); }};
  wistmoor::QtStatusItem statusItem{notifier};
  wistmoor::JournalLog healthLog{"WistmoorAuth", "com.zornik.WistmoorAuth", "HealthCheck"};
  // Created when launching has finished; it drives statusItem.
  std::shared_ptr<wistmoor::StatusBarController> controller;
  wistmoor::WakeCatchUp wakeCatchUp{{ledger, keychain, loop, log}};
  wistmoor::SleepWatcher sleepWatcher{[this] {
    if (controller) wakeCatchUp.wake(oauth, controller);
  }};
  wistmoor::NetworkWatcher network;
};

// What the command line asks for: a URL to hand over, or the application,
// with a sign-in at once or not.
struct Arguments {
  std::optional<std::string> url;
  bool login = false;
};

// Nothing when the command line is not understood.
std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("wistmoor-auth:", 0) == 0 && !arguments.url) {
      arguments.url = arg;
    } else if (arg == "--login") {
      arguments.login = true;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

// Tokens go to both servers: plain http to another host than this machine
// is refused before anything is sent, unless the info file allows it.
// False when the configured servers are refused.
bool applyPlainHttpPolicy() {
  if (auto refused = wistmoor::InfoDictionary().plainHttpRefusal()) {
    std::fprintf(stderr, "WistmoorAuth: %s\n", refused->c_str());
    return false;
  }
  wistmoor::setPlainHttpToAnyHost(wistmoor::InfoDictionary().allowsHttp());
  return true;
}

void nameTrayProgram() {
  QApplication::setApplicationName("WistmoorAuth");
  QApplication::setDesktopFileName("WistmoorAuth");
  // A tray program: no window, and closing one must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
}

// Whether a user is signed in is a keyring read, and a keyring can stall:
// it is asked off the main thread, so the icon and its menu come up at once.
void startRenewalOffTheMainThread(Application& app) {
  app.loop.runInBackground([parts = &app] {
    // The first health check runs meanwhile and may have started (and
    // failed) a renewal of a token close to its expiry: its back-off stays.
    if (parts->keychain.hasToken()) parts->oauth->scheduleTokenRefreshIfNone();
    // A locked keyring reads as signed out; the desktop is asked to unlock
    // it, renewal starts once it is, and the menu and the check catch up.
    parts->secrets.unlockIfLocked([parts] {
      if (parts->keychain.hasToken()) parts->oauth->scheduleTokenRefreshIfNone();
      parts->loop.postToMain([parts] { parts->controller->onKeyringUnlocked(); });
    });
  });
}

// Launch, in order: the status controller (kept for the life of the
// process), the push permission, the renewal timer when a user is signed
// in, then the notification handling (DBusNotifier, already listening).
void launch(Application& app, bool login) {
  app.oauth->watchNetwork(app.network);
  app.controller = wistmoor::StatusBarController::create(
      {app.keychain, app.info, app.loop, app.notificationCenter, app.oauth, app.statusItem, app.healthLog, {},
       &app.ledger});
  app.push->requestPermission();
  startRenewalOffTheMainThread(app);
  if (login) app.oauth->login();
}

// The loop is over: timers tick no more and posted steps no longer run.
// The icon goes at once; what is left to wait for is invisible work.
int shutDown(std::unique_ptr<Application> app, int status) {
  app->statusItem.removeFromTray();
  if (!app->loop.drain(kQuitDrainLimit)) {
    // A task is still waiting on the network and would use these objects
    // when it returns; end the process without destroying them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  app.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> arguments = parseArguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: WistmoorAuth [--login | wistmoor-auth://callback?...]\n");
    return 2;
  }
  if (arguments->url) return handOver(argc, argv, *arguments->url);
  if (!applyPlainHttpPolicy()) return 2;

  QApplication qtApp(argc, argv);
  nameTrayProgram();
  wistmoor::QuitSignals quitSignals;
  QObject::connect(&quitSignals, &wistmoor::QuitSignals::quitRequested, &qtApp, &QCoreApplication::quit);

  auto app = std::make_unique<Application>();
  if (wistmoor::Status listening = app->callbacks.listen(); !listening) {
    std::fprintf(stderr, "WistmoorAuth: %s\n", listening.error().message.c_str());
    return 1;
  }
  launch(*app, arguments->login);
  int status = qtApp.exec();
  return shutDown(std::move(app), status);
}
