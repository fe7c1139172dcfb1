// Sleep and wake with real parts: a private system bus with a stand-in
// logind emitting PrepareForSleep, the watcher on it, and the built program
// against the dev stack and the session's keyring.
//
// This machine cannot be suspended. What a suspend leaves behind is a wall
// clock that moved on while the program's timers stood still; here the
// provider issues short-lived access tokens and the test waits, awake, until
// the stored one is within a minute of its expiry, before the program's next
// check or renewal comes round. A wake then has to renew it at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/core/credentials/jwt_helper.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/signin/oauth_manager.h"
#include "app/linux/keyring/libsecret_store.h"
#include "app/linux/desktop/sleep_watcher.h"
#include "tests/support/child_process.h"
#include "tests/support/devstack.h"
#include "tests/support/login1_stand_in.h"
#include "tests/support/program_with_dev_stack.h"
#include "tests/support/qt_wait.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using test::spinFor;
using test::spinUntil;

QCoreApplication& app() { return test::coreApplication(); }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Qt connects to the system bus once per process, so one private bus serves
// every test here; it is this process's system bus from the start.
class PrivateSystemBus : public ::testing::Environment {
 public:
  void SetUp() override {
    app();
    standIn = std::make_unique<test::Login1StandIn>();
    if (standIn->ready()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", standIn->address().c_str(), 1);
  }
  void TearDown() override { standIn.reset(); }
  std::unique_ptr<test::Login1StandIn> standIn;
};
auto* const bus = static_cast<PrivateSystemBus*>(::testing::AddGlobalTestEnvironment(new PrivateSystemBus));

test::Login1StandIn& logind() { return *bus->standIn; }

TEST(SleepWatcher, ReportsOnlyTheWakeAndOnlyFromLogind) {
  ASSERT_TRUE(logind().ready()) << logind().failure();
  int wakes = 0;
  SleepWatcher watcher([&] { ++wakes; });
  ASSERT_TRUE(watcher.isListening());

  logind().prepareForSleepAsImpostor(false);
  logind().prepareForSleep(true);
  spinFor(500ms);
  EXPECT_EQ(wakes, 0) << "a signal from another peer, or the one before sleep, counts as a wake";

  logind().prepareForSleep(false);
  EXPECT_TRUE(spinUntil([&] { return wakes == 1; }, 5s));
  spinFor(200ms);
  EXPECT_EQ(wakes, 1);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The built program with the dev stack's settings, a runtime directory of
// its own (for its single-instance socket) and the private system bus.
class ProgramAfterSleep : public test::ProgramWithDevStack {
 protected:
  ProgramAfterSleep() : ProgramWithDevStack("app-sleep-wake") {}

  void SetUp() override {
    ProgramWithDevStack::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(logind().ready()) << logind().failure();
  }

  void startStack(const std::vector<std::string>& options) {
    stack_ = std::make_unique<test::DevStack>(options);
    ASSERT_TRUE(stack_->ready()) << stack_->failure();
  }

  test::ChildProcess& startProgram(const std::string& systemBus) {
    program_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{env("WISTMOOR_BIN_DIR") + "/WistmoorAuth"},
        std::vector<std::string>{"WISTMOOR_AUTH_INFO=" + stack_->appInfoFile().string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                 "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus, "QT_QPA_PLATFORM=offscreen"});
    return *program_;
  }

  // Waits until standard error holds the text n times.
  bool waitForCount(const std::string& text, std::size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(program_->stderrText(), text) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

};

const std::string kCheckAccepted = "[HealthCheck] initialize: HTTP 200";

TEST_F(ProgramAfterSleep, AWakeNearTheTokensExpiryRenewsAndChecksAtOnceAndAnEarlierWakeRunsNothing) {
  // Longer than the minute before expiry in which a token is renewed when
  // looked at, and short enough that the checks every 60 s have not yet.
  constexpr int kTokenLifetime = 90;
  startStack({"--access-token-ttl", std::to_string(kTokenLifetime)});
  ASSERT_TRUE(stack_->signInToKeyring());
  LibsecretStore secrets;
  KeychainHelper keychain(secrets);
  const auto first = keychain.accessToken();
  ASSERT_TRUE(first);
  const auto claims = JWTHelper::decode(*first);
  ASSERT_TRUE(claims && claims->exp);
  const std::chrono::system_clock::time_point expiry(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(*claims->exp));

  auto& program = startProgram(logind().address());
  ASSERT_TRUE(waitForCount(kCheckAccepted, 1, 30s)) << program.stderrText();

  // A wake with the token still valid and the launch's check and fetch
  // moments ago: nothing is due.
  ASSERT_LT(std::chrono::system_clock::now() + OAuthManager::kRenewBeforeExpiry + 5s, expiry)
      << "the launch took too long for the token's lifetime";
  logind().prepareForSleep(true);
  logind().prepareForSleep(false);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(program.unreadStdout().find("[Wake]"), std::string::npos);
  EXPECT_EQ(keychain.accessToken(), first);
  EXPECT_EQ(count(program.stderrText(), "[HealthCheck] initialize"), 1u) << program.stderrText();

  // The token is about to run out while the program's next check is still
  // half a minute away and its renewal minutes.
  while (std::chrono::system_clock::now() < expiry - OAuthManager::kRenewBeforeExpiry + 1500ms)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(JWTHelper::isTokenExpired(keychain, std::chrono::system_clock::now() + OAuthManager::kRenewBeforeExpiry));
  EXPECT_EQ(keychain.accessToken(), first);

  logind().prepareForSleep(true);
  logind().prepareForSleep(false);
  std::optional<std::string> line;
  while ((line = program.readLine(10s)) && !line->starts_with("[Wake]")) {
  }
  ASSERT_TRUE(line) << program.stderrText();
  EXPECT_EQ(*line, "[Wake] due after sleep: renewal, health check");
  // The check runs after the renewal, with the new token: accepted at the
  // first attempt.
  ASSERT_TRUE(waitForCount(kCheckAccepted, 2, 15s)) << program.stderrText();
  EXPECT_EQ(program.stderrText().find("401, refreshing token"), std::string::npos) << program.stderrText();
  const auto renewed = keychain.accessToken();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_FALSE(JWTHelper::isTokenExpired(keychain));
}

TEST_F(ProgramAfterSleep, WithoutASystemBusTheProgramSaysSoOnceAndWorksAsUsual) {
  startStack({});
  ASSERT_TRUE(stack_->signInToKeyring());
  auto& program = startProgram("unix:path=" + (dir_ / "no-bus").string());
  ASSERT_TRUE(waitForCount(kCheckAccepted, 1, 30s)) << program.stderrText();
  EXPECT_EQ(count(program.stderrText(), "WistmoorAuth: no system bus"), 1u) << program.stderrText();
}

}  // namespace
}  // namespace wistmoor
