// WistmoorAuth on Linux.
//
//   WistmoorAuth            runs the application (one instance per user)
//   WistmoorAuth --login    runs it and starts a sign-in at once
//   WistmoorAuth URL        hands a "wistmoor-auth:" URL to the running
//                           instance and exits (the URL-scheme handler)
#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <optional>
#include <string>

#include "app/core/browser_auth_session.h"
#include "app/core/info_dictionary.h"
#include "app/core/keychain_helper.h"
#include "app/core/line_log.h"
#include "app/core/notification_center.h"
#include "app/core/oauth_manager.h"
#include "app/core/push_manager.h"
#include "app/linux/callback_channel.h"
#include "app/linux/dbus_notifier.h"
#include "app/linux/desktop_browser.h"
#include "app/linux/libsecret_store.h"
#include "app/linux/qt_event_loop.h"
#include "app/linux/unsupported_remote_notification_registrar.h"

namespace {

int handOver(int argc, char** argv, const std::string& url) {
  QCoreApplication app(argc, argv);
  wistmoor::Status sent = wistmoor::sendCallbackToRunningInstance(url);
  if (!sent) {
    std::fprintf(stderr, "WistmoorAuth: %s\n", sent.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> url;
  bool login = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("wistmoor-auth:", 0) == 0 && !url) {
      url = arg;
    } else if (arg == "--login") {
      login = true;
    } else {
      std::fprintf(stderr, "usage: WistmoorAuth [--login | wistmoor-auth://callback?...]\n");
      return 2;
    }
  }
  if (url) return handOver(argc, argv, *url);

  QApplication app(argc, argv);
  QApplication::setApplicationName("WistmoorAuth");
  QApplication::setDesktopFileName("WistmoorAuth");
  // A tray program: no window, and closing one must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  using namespace wistmoor;
  QtEventLoop loop;
  LibsecretStore secrets;
  KeychainHelper keychain(secrets);
  InfoDictionary info;
  StdoutLineLog log;
  NotificationCenter notificationCenter;
  DBusNotifier notifier;
  UnsupportedRemoteNotificationRegistrar registrar;
  DesktopBrowser browser;
  BrowserAuthSession authSession(browser, loop);
  auto push = PushManager::create({keychain, info, loop, notifier, registrar, log});
  auto oauth = OAuthManager::create({keychain, info, loop, authSession, notifier, notificationCenter, push, log});

  CallbackServer callbacks([&](const std::string& callbackUrl) { return authSession.deliverCallback(callbackUrl); });
  if (Status listening = callbacks.listen(); !listening) {
    std::fprintf(stderr, "WistmoorAuth: %s\n", listening.error().message.c_str());
    return 1;
  }

  push->requestPermission();
  if (keychain.hasToken()) oauth->scheduleTokenRefresh();
  if (login) oauth->login();
  return app.exec();
}
