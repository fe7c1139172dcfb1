// Catching up after sleep: the due decision on a table of cases, and the
// catch-up with the real core (controller, sign-in, keychain) on the manual
// clock against scripted servers on 127.0.0.1. A suspend is the wall clock
// moving on while the main loop's clock stands still.
#include "app/core/status/wake_catch_up.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "tests/support/app_controller_rig.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using Due = WakeCatchUp::Due;

class ManualWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks_.load()));
  }
  void advance(std::chrono::seconds by) { ticks_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count(); }

 private:
  std::atomic<std::chrono::system_clock::rep> ticks_{std::chrono::system_clock::now().time_since_epoch().count()};
};

struct DueCase {
  const char* name;
  std::chrono::seconds sinceRenewal, sinceCheck, sinceStats;
  bool signedIn, tokenExpiring, renewalOwed;
  Due due;
};

TEST(WakeDue, FollowsTheWallClockAndTheToken) {
  const DueCase cases[] = {
      {"a short sleep", 30s, 30s, 30s, true, false, false, {}},
      {"renewal interval just reached", 240s, 10s, 10s, true, false, false, {true, true, false}},
      {"renewal interval not yet reached", 239s, 59s, 599s, true, false, false, {}},
      {"expiring token before the interval", 10s, 10s, 10s, true, true, false, {true, true, false}},
      {"owed renewal before the interval", 10s, 10s, 10s, true, false, true, {true, true, false}},
      {"signed out: nothing to renew", 3600s, 3600s, 3600s, false, false, false, {false, true, true}},
      {"check interval reached", 100s, 60s, 100s, true, false, false, {false, true, false}},
      {"statistics interval reached", 100s, 10s, 600s, true, false, false, {false, false, true}},
      {"a night asleep", 8h, 8h, 8h, true, true, false, {true, true, true}},
      {"clock set back an hour", -3600s, -3600s, -3600s, true, false, false, {}},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    WakeCatchUp::Facts facts{now,        now - c.sinceRenewal, now - c.sinceCheck, now - c.sinceStats,
                             c.signedIn, c.tokenExpiring,       c.renewalOwed};
    Due due = WakeCatchUp::due(facts);
    EXPECT_EQ(due.renew, c.due.renew) << c.name;
    EXPECT_EQ(due.checkHealth, c.due.checkHealth) << c.name;
    EXPECT_EQ(due.fetchStats, c.due.fetchStats) << c.name;
  }
}

const std::string kInitialized = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})";
const std::string kStats =
    R"({"articles":{"topics":8,"projects":3},"skills":{"total":5},"news":{"latest_date":"2025-07-30"}})";

// A signed-in user with a running controller (which checked and fetched at
// launch) and a catch-up that every periodic job reports to.
struct CatchUp : ::testing::Test {
  ManualWallClock clock;
  JobLedger ledger{clock};
  test::ScriptedMcpServer server;
  test::ControllerRig rig{server.baseUrl(), &ledger};
  std::unique_ptr<WakeCatchUp> catchUp;

  void SetUp() override {
    server.queue({200, kInitialized});
    server.queue({202, ""});
    server.replyToStats(200, kStats);
    rig.signInAs("me@example.com");
    sign().keychain.setRefreshToken("refresh-1");
    catchUp = std::make_unique<WakeCatchUp>(
        WakeCatchUp::Parts{ledger, sign().keychain, rig.loop(), sign().log, 0ms, 0ms});
    sign().oauth->scheduleTokenRefresh();
    rig.create();
    sign().remote.replyToToken(200, R"({"access_token":")" + renewed + R"(","refresh_token":"refresh-2"})");
  }

  test::SignInRig& sign() { return rig.rig; }
  void wake() {
    catchUp->wake(sign().oauth, rig.controller);
    rig.loop().settle();
  }
  // The Authorization header of each health check's "initialize".
  std::vector<std::string> checks() {
    std::vector<std::string> out;
    for (const auto& r : server.mcpRequests())
      if (nlohmann::json::parse(r.body)["method"] == "initialize") out.push_back(r.header("Authorization"));
    return out;
  }
  std::vector<std::string> wakeLines() {
    std::vector<std::string> out;
    for (const auto& line : sign().log.lines())
      if (line.starts_with("[Wake]")) out.push_back(line);
    return out;
  }

  // Valid well past every sleep a test makes.
  const std::string renewed = test::makeAccessToken("me@example.com", 24h);
};

TEST_F(CatchUp, ALongSleepRenewsFirstThenChecksWithTheNewTokenAndFetches) {
  const std::string before = "Bearer " + *sign().keychain.accessToken();
  ASSERT_EQ(checks(), std::vector<std::string>{before});
  server.queue({200, kInitialized});
  server.queue({202, ""});
  clock.advance(1h);
  wake();

  auto token = sign().remote.tokenRequests();
  ASSERT_EQ(token.size(), 1u);
  EXPECT_NE(token[0].body.find("grant_type=refresh_token"), std::string::npos) << token[0].body;
  EXPECT_EQ(sign().keychain.accessToken(), renewed);
  EXPECT_EQ(sign().keychain.refreshToken(), "refresh-2");

  EXPECT_EQ(checks(), (std::vector<std::string>{before, "Bearer " + renewed}));
  EXPECT_EQ(server.statsRequests().size(), 2u);
  EXPECT_EQ(rig.controller->mcpServerReachable(), true);
  EXPECT_EQ(wakeLines(), std::vector<std::string>{"[Wake] due after sleep: renewal, health check, statistics"});

  // What ran at the wake counts as run: a short sleep after it finds nothing.
  clock.advance(50s);
  wake();
  EXPECT_EQ(sign().remote.tokenRequests().size(), 1u);
  EXPECT_EQ(checks().size(), 2u);
  EXPECT_EQ(server.statsRequests().size(), 2u);
}

TEST_F(CatchUp, AShortSleepRunsNothing) {
  clock.advance(30s);
  wake();
  EXPECT_TRUE(sign().remote.tokenRequests().empty());
  EXPECT_EQ(checks().size(), 1u);
  EXPECT_EQ(server.statsRequests().size(), 1u);
  EXPECT_TRUE(wakeLines().empty());
}

// The timers' own runs are noted too: ten minutes awake with every timer
// ticking, then a short sleep, leaves nothing due.
TEST_F(CatchUp, RunsOfTheTimersCountAsRuns) {
  clock.advance(600s);
  rig.loop().advance(600s);
  ASSERT_EQ(sign().remote.tokenRequests().size(), 2u);  // at 240 s and 480 s
  const auto checksBefore = checks().size();
  ASSERT_EQ(checksBefore, 11u);
  const auto statsBefore = server.statsRequests().size();
  ASSERT_EQ(statsBefore, 2u);

  clock.advance(30s);
  wake();
  EXPECT_EQ(sign().remote.tokenRequests().size(), 2u);
  EXPECT_EQ(checks().size(), checksBefore);
  EXPECT_EQ(server.statsRequests().size(), statsBefore);
}

// Expired, or about to: the proxy's calls would fail before the timer
// comes round.
TEST_F(CatchUp, AnExpiredOrExpiringTokenIsRenewedBeforeTheIntervalHasPassed) {
  for (auto validFor : {10s, 80s}) {
    SCOPED_TRACE(validFor.count());
    sign().keychain.setAccessToken(test::makeAccessToken("me@example.com", validFor));
    const auto sent = sign().remote.tokenRequests().size();
    clock.advance(30s);
    wake();
    EXPECT_EQ(sign().remote.tokenRequests().size(), sent + 1);
    EXPECT_EQ(sign().keychain.accessToken(), renewed);
    EXPECT_EQ(checks().back(), "Bearer " + renewed);
  }
  EXPECT_EQ(server.statsRequests().size(), 1u);
}

// Awake, the server check is where the token is looked at every minute: one
// about to run out is renewed then, not after the proxy's calls have failed.
TEST_F(CatchUp, ACheckThatFindsTheTokenAboutToExpireRenewsIt) {
  for (auto [validFor, renews] : {std::pair{120s, false}, std::pair{30s, true}}) {
    SCOPED_TRACE(validFor.count());
    sign().keychain.setAccessToken(test::makeAccessToken("me@example.com", validFor));
    server.queue({200, kInitialized});
    server.queue({202, ""});
    rig.controller->checkHealth();
    rig.loop().settle();
    EXPECT_EQ(sign().remote.tokenRequests().size(), renews ? 1u : 0u);
  }
  EXPECT_EQ(sign().keychain.accessToken(), renewed);
}

// The network often returns some seconds after the machine. A renewal that
// cannot reach the provider keeps the tokens and is owed.
TEST_F(CatchUp, AProviderThatDoesNotAnswerKeepsTheUserSignedIn) {
  std::ofstream(sign().infoPath) << nlohmann::json{{"KEYCLOAK_ISSUER", "http://127.0.0.1:9/realms/wistmoor"},
                                                   {"MCP_SERVER_URL", server.baseUrl()}}
                                        .dump();
  clock.advance(1h);
  wake();
  EXPECT_TRUE(sign().keychain.accessToken().has_value());
  EXPECT_EQ(sign().keychain.refreshToken(), "refresh-1");
  EXPECT_TRUE(sign().stateChanges().empty());
  EXPECT_EQ(wakeLines(), (std::vector<std::string>{
                             "[Wake] due after sleep: renewal, health check, statistics",
                             "[Wake] the provider does not answer yet; the renewal is retried until it does"}));
  EXPECT_TRUE(sign().oauth->isRenewalOwed());
  EXPECT_TRUE(sign().log.lines().back().ends_with("），15 秒後重試")) << sign().log.lines().back();
  // The check still runs, with the token there is.
  EXPECT_EQ(checks().size(), 2u);

  // A short sleep later: the owed renewal is due, and the provider is back.
  std::ofstream(sign().infoPath) << nlohmann::json{{"KEYCLOAK_ISSUER", sign().remote.issuer()},
                                                   {"MCP_SERVER_URL", server.baseUrl()}}
                                        .dump();
  clock.advance(10s);
  wake();
  EXPECT_EQ(sign().keychain.accessToken(), renewed);
  EXPECT_EQ(sign().keychain.refreshToken(), "refresh-2");
  EXPECT_FALSE(sign().oauth->isRenewalOwed());
}

}  // namespace
}  // namespace wistmoor
