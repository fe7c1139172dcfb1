// The Qt side of WistmoorAuth with real parts: Qt's event loop and thread
// pool, the URL-scheme handoff through the built program, and notifications
// over the session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QObject>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/linux/desktop/callback_channel.h"
#include "app/linux/desktop/dbus_notifier.h"
#include "app/linux/desktop/qt_event_loop.h"
#include "tests/support/app_recorders.h"
#include "tests/support/child_process.h"
#include "tests/support/notification_server.h"
#include "tests/support/qt_wait.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;

QCoreApplication& app() { return test::coreApplication(); }

using wistmoor::test::spinFor;
using wistmoor::test::spinUntil;

std::string program() { return std::string(std::getenv("WISTMOOR_BIN_DIR")) + "/WistmoorAuth"; }

// Runs the built program with the arguments while this thread keeps the Qt
// loop going, and returns its exit status and standard error.
std::pair<int, std::string> runProgram(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ChildProcess child(argv);
  std::atomic<int> status{-1};
  std::thread waiter([&] { status = child.wait(20s); });
  spinUntil([&] { return status != -1; }, 30s);
  waiter.join();
  return {status.load(), child.stderrText()};
}

class QtEventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { app(); }
};

TEST_F(QtEventLoopTest, StepsPostedFromAnotherThreadRunOnTheMainThreadInOrder) {
  QtEventLoop loop;
  std::vector<int> order;
  bool allOnMain = true;
  loop.runInBackground([&] {
    EXPECT_FALSE(loop.isMainThread());
    for (int i = 0; i < 1000; ++i)
      loop.postToMain([&, i] {
        allOnMain = allOnMain && loop.isMainThread();
        order.push_back(i);
      });
  });
  ASSERT_TRUE(spinUntil([&] { return order.size() == 1000; }));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST_F(QtEventLoopTest, TimerStartedAndStoppedOffTheMainThreadTicksOnlyOnIt) {
  QtEventLoop loop;
  std::atomic<int> ticks{0};
  std::atomic<bool> offMainTick{false};
  std::unique_ptr<RepeatingTimer> timer;
  std::atomic<bool> started{false};
  loop.runInBackground([&] {
    timer = loop.startRepeatingTimer(20ms, [&] {
      if (!loop.isMainThread()) offMainTick = true;
      ++ticks;
    });
    started = true;
  });
  ASSERT_TRUE(spinUntil([&] { return started && ticks >= 3; }));
  std::atomic<bool> stopped{false};
  loop.runInBackground([&] {
    timer->stop();
    stopped = true;
  });
  ASSERT_TRUE(spinUntil([&] { return stopped.load(); }));
  int atStop = ticks;
  spinFor(200ms);  // ten intervals
  EXPECT_EQ(ticks, atStop);
  EXPECT_FALSE(offMainTick);
}

TEST_F(QtEventLoopTest, TimerStoppedBeforeTheMainThreadPlacedItNeverTicks) {
  QtEventLoop loop;
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
  loop.runInBackground([&] {
    auto timer = loop.startRepeatingTimer(10ms, [&] { ++ticks; });
    timer->stop();
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done.load(); }));
  spinFor(100ms);
  EXPECT_EQ(ticks, 0);
}

TEST_F(QtEventLoopTest, TimerStoppedByAStepDroppedWhenTheLoopEnds) {
  // A step that never ran holds the last handle of a timer; the loop ends
  // and drops the step, which stops the timer. (Found by AddressSanitizer:
  // the timer's QTimer was already gone by then.)
  std::atomic<int> ticks{0};
  {
    QtEventLoop loop;
    std::shared_ptr<RepeatingTimer> timer = loop.startRepeatingTimer(10ms, [&] { ++ticks; });
    loop.postToMain([timer] { timer->stop(); });
    timer.reset();
  }
  spinFor(50ms);
  EXPECT_EQ(ticks, 0);
}

class CallbackChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    if (!std::getenv("XDG_RUNTIME_DIR")) GTEST_SKIP() << "needs XDG_RUNTIME_DIR (scripts/session.sh)";
  }
};

TEST_F(CallbackChannelTest, SchemeHandlerHandsWellFormedCallbacksToTheRunningInstance) {
  std::vector<std::string> received;
  bool waiting = true;
  CallbackServer server([&](const std::string& url) {
    received.push_back(url);
    return waiting;
  });
  ASSERT_TRUE(server.listen().ok());

  struct stat dir {}, sock {};
  std::string path = server.path();
  ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &dir), 0);
  ASSERT_EQ(::stat(path.c_str(), &sock), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(sock.st_mode & 077, 0u);

  auto [status, err] = runProgram({"wistmoor-auth://callback?code=a%2Bb&state=s"});
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(received, std::vector<std::string>{"wistmoor-auth://callback?code=a%2Bb&state=s"});

  const std::string tooLong = "wistmoor-auth://callback?code=" + std::string(9000, 'a');
  for (const std::string& bad : {std::string("wistmoor-auth://elsewhere?code=x"),
                                 std::string("wistmoor-auth://callback?code=%zz"),
                                 std::string("wistmoor-auth://user@callback?code=x"), tooLong}) {
    SCOPED_TRACE(bad.substr(0, 60));
    auto [badStatus, badErr] = runProgram({bad});
    EXPECT_EQ(badStatus, 1);
    EXPECT_NE(badErr.find("refused"), std::string::npos) << badErr;
  }
  EXPECT_EQ(received.size(), 1u);

  waiting = false;  // no sign-in takes it
  EXPECT_EQ(runProgram({"wistmoor-auth://callback?code=late"}).first, 1);

  CallbackServer second([](const std::string&) { return true; });
  Status again = second.listen();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "WistmoorAuth is already running");
}

// Connections that send nothing cannot pile up: beyond the cap the oldest
// idle one is dropped, and a real hand-over made during the flood gets
// through.
TEST_F(CallbackChannelTest, AFloodOfIdleConnectionsDoesNotKeepOutARealHandover) {
  std::vector<std::string> received;
  CallbackServer server([&](const std::string& url) {
    received.push_back(url);
    return true;
  });
  ASSERT_TRUE(server.listen().ok());

  std::vector<std::unique_ptr<QLocalSocket>> flood;
  auto connectIdle = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      flood.push_back(std::make_unique<QLocalSocket>());
      flood.back()->connectToServer(QString::fromStdString(server.path()));
      // The server accepts from its loop, which runs while this one spins.
      QLocalSocket* socket = flood.back().get();
      if (!spinUntil([&] { return socket->state() == QLocalSocket::ConnectedState; }, 10s)) return false;
    }
    return true;
  };
  ASSERT_TRUE(connectIdle(4 * CallbackServer::kMaxPeers));
  // The server took every connection and dropped all but the cap's worth.
  std::size_t dropped = 0;
  ASSERT_TRUE(spinUntil([&] {
    dropped = 0;
    for (auto& socket : flood) dropped += socket->state() == QLocalSocket::UnconnectedState;
    return dropped >= flood.size() - CallbackServer::kMaxPeers;
  }, 20s))
      << dropped;
  EXPECT_LE(server.openPeers(), CallbackServer::kMaxPeers);
  // Full of idle connections again when the hand-over comes.
  ASSERT_TRUE(connectIdle(CallbackServer::kMaxPeers));
  ASSERT_TRUE(spinUntil([&] { return server.openPeers() == CallbackServer::kMaxPeers; }));

  auto [status, err] = runProgram({"wistmoor-auth://callback?code=real&state=s"});
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(received, std::vector<std::string>{"wistmoor-auth://callback?code=real&state=s"});
  EXPECT_LE(server.openPeers(), CallbackServer::kMaxPeers);
}

// Two instances started at the same moment: exactly one runs (and answers on
// the socket); the other says so and ends. The lock goes with the process.
TEST_F(CallbackChannelTest, OfTwoInstancesStartedAtOnceExactlyOneRuns) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the private session of scripts/session.sh";
  auto dir = std::filesystem::temp_directory_path() / ("app-twice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  const std::string savedRuntime = std::getenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  const std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "WISTMOOR_AUTH_INFO=" + (dir / "info.json").string()};

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto first = std::make_unique<test::ChildProcess>(std::vector<std::string>{program()}, env);
    auto second = std::make_unique<test::ChildProcess>(std::vector<std::string>{program()}, env);
    const std::string already = "WistmoorAuth is already running";
    ASSERT_TRUE(spinUntil([&] {
      return first->stderrText().find(already) != std::string::npos ||
             second->stderrText().find(already) != std::string::npos;
    }, 30s)) << first->stderrText() << second->stderrText();
    test::ChildProcess& refused = first->stderrText().find(already) != std::string::npos ? *first : *second;
    test::ChildProcess& running = &refused == first.get() ? *second : *first;
    EXPECT_EQ(refused.wait(20s), 1);
    // The other one runs and answers: no sign-in is waiting, so it refuses.
    auto [status, err] = runProgram({"wistmoor-auth://callback?code=x&state=s"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    EXPECT_EQ(running.stderrText().find(already), std::string::npos) << running.stderrText();
    ::kill(running.pid(), SIGTERM);
    EXPECT_EQ(running.wait(20s), 0) << running.stderrText();
  }
  // Nothing of the ended instances holds the place.
  CallbackServer after([](const std::string&) { return true; });
  EXPECT_TRUE(after.listen().ok());

  ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST_F(CallbackChannelTest, WithoutARunningInstanceTheHandoffFails) {
  auto [status, err] = runProgram({"wistmoor-auth://callback?code=x"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("not running"), std::string::npos) << err;
}

// The packaged desktop entry makes the program the desktop's handler of
// "wistmoor-auth:" URLs, as a browser meets it at the end of a sign-in.
TEST_F(CallbackChannelTest, DesktopEntryRoutesSchemeUrlsThroughTheDesktopToTheRunningInstance) {
  std::vector<std::string> received;
  CallbackServer server([&](const std::string& url) {
    received.push_back(url);
    return true;
  });
  ASSERT_TRUE(server.listen().ok());

  // A data and config home of its own, so the user's associations stay as
  // they are.
  auto home = std::filesystem::temp_directory_path() / ("app-desktop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "data/applications");
  std::filesystem::create_directories(home / "config");
  std::ifstream in(std::string(std::getenv("WISTMOOR_SOURCE_DIR")) + "/packaging/WistmoorAuth.desktop.in");
  std::string entry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(entry.find("MimeType=x-scheme-handler/wistmoor-auth;"), std::string::npos);
  entry.replace(entry.find("@WISTMOOR_AUTH_EXEC@"), std::strlen("@WISTMOOR_AUTH_EXEC@"), program());
  std::ofstream(home / "data/applications/WistmoorAuth.desktop") << entry;

  std::vector<std::string> env{"XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CURRENT_DESKTOP=GNOME"};
  auto run = [&](const std::vector<std::string>& argv) {
    test::ChildProcess child(argv, env);
    std::atomic<int> status{-1};
    std::thread waiter([&] { status = child.wait(20s); });
    spinUntil([&] { return status != -1; }, 30s);
    waiter.join();
    return status.load();
  };
  EXPECT_EQ(run({"xdg-mime", "default", "WistmoorAuth.desktop", "x-scheme-handler/wistmoor-auth"}), 0);
  EXPECT_EQ(run({"xdg-open", "wistmoor-auth://callback?code=from-desktop&iss=x"}), 0);
  EXPECT_TRUE(spinUntil([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"wistmoor-auth://callback?code=from-desktop&iss=x"});
  std::filesystem::remove_all(home);
}

// At launch the program asks for push registration; Linux has no push
// service, and the program says so with the push failure line on standard
// output, then keeps running.
TEST(WistmoorAuthProgramTest, LaunchReportsThatLinuxHasNoPushService) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the private session of scripts/session.sh";
  auto dir = std::filesystem::temp_directory_path() / ("app-launch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  {
    test::ChildProcess program({wistmoor::program()},
                               {"XDG_RUNTIME_DIR=" + (dir / "run").string(), "QT_QPA_PLATFORM=offscreen",
                                "WISTMOOR_AUTH_INFO=" + (dir / "info.json").string()});
    auto line = program.readLine(20s);
    ASSERT_TRUE(line) << program.stderrText();
    EXPECT_EQ(line->rfind("[Push] 無法取得 APNs token: ", 0), 0u) << *line;
    EXPECT_NE(line->find("not available on Linux"), std::string::npos) << *line;
    EXPECT_FALSE(program.readLine(500ms)) << "one line only";
  }
  std::filesystem::remove_all(dir);
}

// A notifier in front of a notification server of the test's own.
class DBusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the private session bus";
    ASSERT_TRUE(server.start());
  }

  // The application object exists before the members below are made.
  struct AppFirst {
    AppFirst() { app(); }
  } appFirst;
  test::NotificationServer server;
  struct : Browser {
    bool openUrl(const std::string&) override { return true; }
  } browser;
  test::RecordingLog log;
  DBusNotifier notifier{browser, log};
};

TEST_F(DBusNotifierTest, NotifyReachesTheNotificationServerAndReplacesBySameIdentifier) {
  bool granted = false;
  notifier.requestAuthorization([&](bool g, std::optional<Error> e) { granted = g && !e; });
  EXPECT_TRUE(granted);

  notifier.add({"login-success", "Wistmoor", "登入成功！MCP 已準備就緒。"});
  ASSERT_TRUE(spinUntil([&] { return server.calls.size() == 1; }));
  spinFor(100ms);  // the reply with the id reaches the notifier
  notifier.add({"login-success", "Wistmoor", "again"});
  ASSERT_TRUE(spinUntil([&] { return server.calls.size() == 2; }));

  const auto& first = server.calls[0];
  EXPECT_EQ(first.appName, "WistmoorAuth");
  EXPECT_EQ(first.replacesId, 0u);
  EXPECT_EQ(first.summary, "Wistmoor");
  EXPECT_EQ(first.body, QString::fromUtf8("登入成功！MCP 已準備就緒。"));
  EXPECT_TRUE(first.hints.contains("sound-name"));
  EXPECT_EQ(server.calls[1].replacesId, 101u);
  EXPECT_EQ(first.actions, (QStringList{"default", QString::fromUtf8("開啟")}));
}

// A notification leaves the screen when it is removed: one already shown,
// and one whose Notify is still waiting for the server's id.
TEST_F(DBusNotifierTest, RemoveClosesTheShownNotificationAlsoBeforeTheServerNumberedIt) {

  notifier.add({"no-tray", "Wistmoor", "shown"});
  ASSERT_TRUE(spinUntil([&] { return server.calls.size() == 1; }));
  spinFor(100ms);  // the reply with the id reaches the notifier
  notifier.remove("no-tray");
  ASSERT_TRUE(spinUntil([&] { return server.closed.size() == 1; }));
  EXPECT_EQ(server.closed[0], 101u);

  notifier.add({"no-tray", "Wistmoor", "removed at once"});
  notifier.remove("no-tray");
  ASSERT_TRUE(spinUntil([&] { return server.closed.size() == 2; }));
  EXPECT_EQ(server.calls[1].replacesId, 0u) << "a removed notification is not replaced";
  EXPECT_EQ(server.closed[1], 102u);

  // Nothing shown under that identifier any more: nothing to close.
  notifier.remove("no-tray");
  notifier.remove("never-shown");
  spinFor(300ms);
  EXPECT_EQ(server.closed.size(), 2u);
}

}  // namespace
}  // namespace wistmoor

