// Clicks in a real tray: a row clicked over DBusMenu reaches the
// application, a row that has gone reaches nothing, and a notification
// opened from the desktop's notification server opens only a URL.
#include "tests/support/tray_app.h"
#include "tests/support/tray_panel.h"

namespace wistmoor {
namespace {

using namespace test;

// A host may send a click for a row it showed before the menu changed: a
// row that kept its place and purpose still does what it did, and a row
// that is gone does nothing at all, never what took its place.
TEST_F(TrayTest, AClickOnARowThatHasGoneReachesNothing) {
  std::vector<MenuAction> clicked;
  DBusMenuExporter menu(QDBusConnection::sessionBus(), [&](MenuAction action) { clicked.push_back(action); });
  auto idOfAction = [&](MenuAction action) {
    for (const DBusMenuExporter::Item& item : menu.items())
      if (item.action == action) return item.id;
    return -1;
  };
  const StatusMenuState signedOut;
  const StatusMenuState signedIn{true, false, "陳美玲", true, figures()};

  menu.setRows(buildStatusMenu(signedOut), ColorScheme::Light);
  const int login = idOfAction(MenuAction::Login);
  const uint revision = menu.revision();
  std::vector<int> before;
  for (const DBusMenuExporter::Item& item : menu.items()) before.push_back(item.id);
  menu.setRows(buildStatusMenu(signedOut), ColorScheme::Light);
  std::vector<int> after;
  for (const DBusMenuExporter::Item& item : menu.items()) after.push_back(item.id);
  EXPECT_EQ(after, before) << "the same rows again keep their ids";
  EXPECT_GT(menu.revision(), revision);

  menu.setRows(buildStatusMenu(signedIn), ColorScheme::Light);
  EXPECT_EQ(menu.find(login), nullptr) << "the sign-in row's id went to another row";
  menu.handleEvent(login, "clicked");
  EXPECT_TRUE(clicked.empty()) << "the sign-in row is gone, yet its id did something";
  menu.handleEvent(idOfAction(MenuAction::Logout), "hovered");
  EXPECT_TRUE(clicked.empty());
  menu.handleEvent(idOfAction(MenuAction::Logout), "clicked");
  EXPECT_EQ(clicked, std::vector<MenuAction>{MenuAction::Logout});
}

TEST_F(TrayTest, ClickedRowsReachTheApplicationAndQuitEndsIt) {
  auto host = startHost();
  QString service = waitForItem(host->pid());
  ASSERT_FALSE(service.isEmpty()) << host->stderrText();

  StatusMenuState signedOut;
  show(*host, signedOut);
  auto layout = waitForLayout(service, buildStatusMenu(signedOut));
  clickItem(service, idOf(layout, "登入 Zornik 帳號…"));
  EXPECT_EQ(host->readLine(5s).value_or(""), "action login");

  StatusMenuState unreachable{true, false, "陳美玲", false, figures()};
  show(*host, unreachable);
  layout = waitForLayout(service, buildStatusMenu(unreachable));
  clickItem(service, idOf(layout, "重新連線"));
  EXPECT_EQ(host->readLine(5s).value_or(""), "action reconnect");
  clickItem(service, idOf(layout, "登出"));
  EXPECT_EQ(host->readLine(5s).value_or(""), "action logout");
  // A disabled row does nothing.
  clickItem(service, idOf(layout, "  MCP Server 無法連線"));
  EXPECT_FALSE(host->readLine(500ms));

  clickItem(service, idOf(layout, "結束"));
  EXPECT_EQ(host->readLine(5s).value_or(""), "action quit");
  EXPECT_EQ(host->wait(10s), 0) << host->stderrText();
}

// Opening a notification, with a real notification server (dunst) and the
// desktop's real URL handling (xdg-open), whose https handler here records
// what it is given.

TEST_F(TrayTest, OpeningANotificationShowsItsUrlOnlyWhenItIsAUrl) {
  auto opened = recordOpenedUrls();

  test::ChildProcess dunst({"dunst"}, desktopEnv());
  ASSERT_TRUE(spinUntil(
      [] { return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"); },
      10s))
      << dunst.stderrText();

  DesktopBrowser browser;
  test::RecordingLog log;
  DBusNotifier notifier(browser, log);
  auto readOpened = [&] { return readLines(opened); };
  struct Case {
    const char* name;
    nlohmann::json userInfo;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https URL", {{"url", "https://wistmoor.example/news?id=7&lang=zh-TW"}}, true},
      {"http on this machine", {{"url", "http://127.0.0.1:8080/news"}}, true},
      {"http elsewhere", {{"url", "http://wistmoor.example/news"}}, false},
      {"a local file", {{"url", "file:///etc/passwd"}}, false},
      {"a program's own scheme", {{"url", "wistmoor-auth://callback?code=c"}}, false},
      {"a number", {{"url", 42}}, false},
      {"a text that is no URL", {{"url", "not a url"}}, false},
      {"no url", nlohmann::json::object(), false},
  };
  size_t expectedOpened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier.add({std::string("case-") + c.name, "Wistmoor", "新文章", c.userInfo});
    ASSERT_TRUE(spinUntil([] { return test::runCommand({"dunstctl", "count", "displayed"}).out == "1\n"; }, 5s));
    // The user opens the newest notification (a click on it does the same).
    ASSERT_EQ(test::runCommand({"dunstctl", "action", "0"}).status, 0);
    if (c.opens) {
      ++expectedOpened;
      ASSERT_TRUE(spinUntil([&] { return readOpened().size() == expectedOpened; }, 10s));
      EXPECT_EQ(readOpened().back(), c.userInfo["url"].get<std::string>());
    } else {
      spinFor(1500ms);
      EXPECT_EQ(readOpened().size(), expectedOpened);
    }
    test::runCommand({"dunstctl", "close-all"});
    ASSERT_TRUE(spinUntil([] { return test::runCommand({"dunstctl", "count", "displayed"}).out == "0\n"; }, 5s));
  }
  // Each URL that is not a web page was named once, and nothing else.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[Notification] not opened, only https (or http on this machine) is: "
                             "http://wistmoor.example/news",
                             "[Notification] not opened, only https (or http on this machine) is: file:///etc/passwd",
                             "[Notification] not opened, only https (or http on this machine) is: "
                             "wistmoor-auth://callback?code=c"}));
}

}  // namespace
}  // namespace wistmoor
