// A small program that shows status menus in the desktop's tray through the
// application's own status item, for tests that look at the tray from the
// outside (over D-Bus, on screen). Each line on standard input is a menu
// state as JSON, for example
//   {"signedIn":true,"expired":false,"name":"Mei","reachable":true,
//    "stats":{"topics":1234,"projects":5,"skills":7,"latestNewsDate":"2025-06-01"}}
// and replaces the menu. Every clicked action is printed as "action NAME";
// the quit row ends the program.
#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/status/status_menu.h"
#include "app/linux/desktop/desktop_browser.h"
#include "app/linux/desktop/dbus_notifier.h"
#include "app/linux/tray/qt_status_item.h"
#include "app/linux/desktop/quit_signals.h"

namespace {

using namespace wistmoor;

StatusMenuState stateOf(const nlohmann::json& j) {
  StatusMenuState state;
  state.signedIn = j.value("signedIn", false);
  state.expired = j.value("expired", false);
  if (j.contains("name") && j["name"].is_string()) state.displayName = j["name"].get<std::string>();
  if (j.contains("reachable") && j["reachable"].is_boolean()) state.mcpServerReachable = j["reachable"].get<bool>();
  if (j.contains("stats") && j["stats"].is_object()) {
    const auto& s = j["stats"];
    state.stats = KnowledgeStats{s.value("topics", 0), s.value("projects", 0), s.value("skills", 0),
                                 s.value("latestNewsDate", std::string())};
  }
  return state;
}

const char* nameOf(MenuAction action) {
  switch (action) {
    case MenuAction::Login: return "login";
    case MenuAction::Logout: return "logout";
    case MenuAction::Reconnect: return "reconnect";
    case MenuAction::Quit: return "quit";
    case MenuAction::None: break;
  }
  return "none";
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QuitSignals quitSignals;
  QObject::connect(&quitSignals, &QuitSignals::quitRequested, &app, &QCoreApplication::quit);

  DesktopBrowser browser;
  StdoutLineLog log;
  DBusNotifier notifier(browser, log);
  QtStatusItem item(notifier);
  item.setIcon("StatusBarIcon");
  item.attachMenu([&](MenuAction action) {
    std::printf("action %s\n", nameOf(action));
    std::fflush(stdout);
    if (action == MenuAction::Quit) item.terminate();
  });
  item.showMenu(buildStatusMenu({}));

  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) {
      input.setEnabled(false);
      return;
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) return;
    item.showMenu(buildStatusMenu(stateOf(j)));
    std::printf("shown\n");
    std::fflush(stdout);
  });
  return app.exec();
}
