// WistmoorAuth in a real tray while the session's keyring is stopped or
// locked: the menu keeps answering, and shows the right state afterwards.
#include "tests/support/tray_app.h"
#include "tests/support/tray_panel.h"

namespace wistmoor {
namespace {

using namespace test;

class TrayAppTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(test::keyringUnfitFor(kItems), "");
  }
  // Also after a failure: the next test starts from an unlocked keyring
  // without this user's token.
  void TearDown() override {
    test::unlockKeyring();
    EXPECT_EQ(test::clearItems(kItems), "");
  }
  inline static const std::vector<test::KeyringItem> kItems = {{kTokenService, kAccessAccount}};
};

// The keyring daemon hangs (stopped) for a minute across a health tick: the
// menu keeps answering at once with what it showed, and once the keyring is
// back the check runs and the menu shows its outcome.
TEST_F(TrayAppTest, AStoppedKeyringLeavesTheMenuAnsweringAndTheStateRightAfterwards) {
  AppRemote remote;
  ASSERT_TRUE(storeTokenFor("mei@example.org"));
  QElapsedTimer sinceLaunch;
  sinceLaunch.start();
  auto app = startApp(remote);
  QString service = waitForItem(app->pid(), 15s);
  ASSERT_FALSE(service.isEmpty()) << app->stderrText();
  const std::pair<std::string, std::string> green{"Wistmoor — mei@example.org", "  MCP Server 連線正常"};
  ASSERT_TRUE(spinUntil([&] { return headerAndServerRow(service) == green; }, 20s)) << app->stderrText();
  ASSERT_LT(sinceLaunch.elapsed(), 50'000) << "too slow to stop the keyring before the first tick";

  // From now on the server fails; only a check that runs can tell.
  remote.failing = true;
  qint64 slowest = 0;
  int calls = 0;
  {
    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    QElapsedTimer stoppedFor;
    stoppedFor.start();
    while (stoppedFor.elapsed() < 60'000 || sinceLaunch.elapsed() < 65'000) {
      QElapsedTimer call;
      call.start();
      auto shown = headerAndServerRow(service);
      slowest = std::max(slowest, call.elapsed());
      ++calls;
      EXPECT_EQ(shown, green) << "the last state, while the keyring says nothing";
      spinFor(250ms);
    }
  }
  std::cout << "menu during the stopped keyring: " << calls << " calls, slowest " << slowest << " ms\n";
  EXPECT_LT(slowest, 200);

  const std::pair<std::string, std::string> unreachable{"Wistmoor — mei@example.org", "  MCP Server 無法連線"};
  EXPECT_TRUE(spinUntil([&] { return headerAndServerRow(service) == unreachable; }, 60s))
      << headerAndServerRow(service).second;
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait(15s), 0) << app->stderrText();
}

// The longest the menu took to answer over `duration`, asked every 250 ms.
qint64 slowestMenuAnswer(const QString& service, std::chrono::milliseconds duration) {
  qint64 slowest = 0;
  QElapsedTimer asking;
  asking.start();
  while (asking.elapsed() < duration.count()) {
    QElapsedTimer call;
    call.start();
    layoutOf(service);
    slowest = std::max(slowest, call.elapsed());
    spinFor(250ms);
  }
  return slowest;
}

// Launching and signing out both ask the keyring; with the daemon hung
// neither may hold up the icon or the menu. Once it answers again the menu
// shows the user, and then the sign-out, which has removed the token.
TEST_F(TrayAppTest, LaunchAndSignOutOnAStoppedKeyringLeaveTheMenuAnswering) {
  AppRemote remote;
  ASSERT_TRUE(storeTokenFor("mei@example.org"));
  std::unique_ptr<test::ChildProcess> app;
  QString service;
  {
    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    app = startApp(remote);
    // A keyring call waits up to 25 s for its answer: the icon must not.
    service = waitForItem(app->pid(), 10s);
    ASSERT_FALSE(service.isEmpty()) << app->stderrText();
    EXPECT_LT(slowestMenuAnswer(service, 3s), 200);
  }
  const std::pair<std::string, std::string> green{"Wistmoor — mei@example.org", "  MCP Server 連線正常"};
  ASSERT_TRUE(spinUntil([&] { return headerAndServerRow(service) == green; }, 20s))
      << headerAndServerRow(service).first << app->stderrText();

  {
    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    int logout = idOf(layoutOf(service), "登出");
    ASSERT_GE(logout, 0);
    clickItem(service, logout);
    EXPECT_LT(slowestMenuAnswer(service, 3s), 200);
    EXPECT_EQ(headerAndServerRow(service).first, "Wistmoor — mei@example.org")
        << "the token is still stored until the keyring answers";
  }
  EXPECT_TRUE(spinUntil([&] { return headerAndServerRow(service).first == "Wistmoor"; }, 20s))
      << headerAndServerRow(service).first << app->stderrText();
  EXPECT_EQ(test::lookupSecret(kTokenService, kAccessAccount), std::nullopt);
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait(15s), 0) << app->stderrText();
}

// A keyring still locked at launch reads as signed out; once the user
// unlocks it the menu shows them at once, and the check follows.
TEST_F(TrayAppTest, AMenuStartedOnALockedKeyringShowsTheUserAsSoonAsItIsUnlocked) {
  AppRemote remote;
  ASSERT_TRUE(storeTokenFor("mei@example.org"));
  test::OpenUnlockDialog dialog;
  ASSERT_TRUE(dialog.open());
  ASSERT_TRUE(test::lockKeyring());

  auto app = startApp(remote);
  QString service = waitForItem(app->pid(), 15s);
  ASSERT_FALSE(service.isEmpty()) << app->stderrText();
  ASSERT_TRUE(spinUntil([&] { return headerAndServerRow(service).first == "Wistmoor"; }, 20s));

  ASSERT_TRUE(test::unlockKeyring());
  // The next health tick is most of a minute away.
  const std::pair<std::string, std::string> green{"Wistmoor — mei@example.org", "  MCP Server 連線正常"};
  EXPECT_TRUE(spinUntil([&] { return headerAndServerRow(service) == green; }, 10s))
      << headerAndServerRow(service).first << app->stderrText();
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait(15s), 0) << app->stderrText();
}

}  // namespace
}  // namespace wistmoor
