// The tray panel restarting under a running application, and a tray that
// starts after it: the icon and menu come back.
#include "tests/support/tray_app.h"
#include "tests/support/tray_panel.h"

namespace wistmoor {
namespace {

using namespace test;

// Takes the tray away from the host program and brings it back in both orders: the panel dies
// under a running host, or the host starts first. Each test finds the item by the host's process
// id, then compares the menu read over D-Bus with rows built from the same state. The panel
// belongs to the session, so a test that stops it also starts it again.
TEST_F(TrayTest, IconAndMenuComeBackWhenThePanelRestarts) {
  auto host = startHost();
  QString service = waitForItem(host->pid());
  ASSERT_FALSE(service.isEmpty());
  StatusMenuState state{true, false, "陳美玲", true, figures()};
  show(*host, state);
  ASSERT_EQ(describe(waitForLayout(service, buildStatusMenu(state))), describe(buildStatusMenu(state)));

  ASSERT_TRUE(stopPanel());
  // Without this check, the wait after the restart could find the old registration.
  ASSERT_TRUE(registeredItemOf(host->pid()).isEmpty());
  ASSERT_TRUE(startPanel());
  ASSERT_FALSE(waitForItem(host->pid()).isEmpty()) << "the item did not register again";
  // Reads through the bus name found before the restart, so the host must still answer under it.
  EXPECT_EQ(describe(waitForLayout(service, buildStatusMenu(state))), describe(buildStatusMenu(state)));
}

TEST_F(TrayTest, WithoutATrayTheApplicationSaysSoOnceAndShowsTheIconWhenATrayStarts) {
  ASSERT_TRUE(stopPanel());
  test::NotificationServer notifications;
  ASSERT_TRUE(notifications.start());

  auto host = startHost();
  ASSERT_TRUE(host->waitForStderr("no system tray found", 15s)) << host->stderrText();
  ASSERT_TRUE(spinUntil([&] { return !notifications.calls.empty(); }, 5s));
  EXPECT_EQ(notifications.calls[0].appName, "WistmoorAuth");
  EXPECT_NE(notifications.calls[0].body.indexOf(QString::fromUtf8("系統匣")), -1);

  ASSERT_TRUE(startPanel());
  QString service = waitForItem(host->pid(), 15s);
  ASSERT_FALSE(service.isEmpty()) << "no icon after the tray started";
  // This host was sent no state, so its menu must match a default one.
  StatusMenuState state;
  EXPECT_EQ(describe(waitForLayout(service, buildStatusMenu(state))), describe(buildStatusMenu(state)));
  // The notice is taken back now that it is no longer true.
  ASSERT_TRUE(spinUntil([&] { return !notifications.closed.empty(); }, 5s)) << "the notice stays on screen";
  EXPECT_EQ(notifications.closed[0], 101u);
  // Leaves time for a second notice to arrive before counting.
  spinFor(500ms);
  EXPECT_EQ(notifications.calls.size(), 1u) << "said once";
  std::string err = host->stderrText();
  // Equal positions mean a single occurrence; the earlier wait rules out none.
  EXPECT_EQ(err.find("no system tray found"), err.rfind("no system tray found"));
}

}  // namespace
}  // namespace wistmoor
