// The status controller on the manual clock, against scripted servers on
// 127.0.0.1: construction, the 60 s health check and 600 s statistics
// timers, what each outcome does to the menu, and the menu's actions.
#include "app/core/status/status_bar_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/core/status/status_menu.h"
#include "tests/support/app_controller_rig.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using test::ControllerRig;
using test::ScriptedMcpServer;
using test::ScriptedReply;

const std::string kInitialized = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})";
const std::string kStats =
    R"({"articles":{"topics":8,"projects":3},"skills":{"total":5},"news":{"latest_date":"2025-07-30"}})";

// The state the last menu was built from, read back from its rows.
std::string serverRow(const MenuRows& rows) {
  for (const auto& row : rows)
    if (row.title.starts_with("  MCP Server")) return row.title;
  return "(none)";
}
bool hasRow(const MenuRows& rows, const std::string& title) {
  for (const auto& row : rows)
    if (row.text() == title) return true;
  return false;
}

struct Launch : ::testing::Test {
  ScriptedMcpServer server;
  ControllerRig rig{server.baseUrl()};
  StatusBarController& controller() { return *rig.controller; }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : server.mcpRequests()) out.push_back(nlohmann::json::parse(r.body)["method"]);
    return out;
  }
};

TEST_F(Launch, WithoutATokenNothingIsSentAndTheMenuIsRebuiltOnceMore) {
  rig.create();
  EXPECT_TRUE(server.mcpRequests().empty());
  EXPECT_EQ(controller().mcpServerReachable(), std::nullopt);
  EXPECT_EQ(rig.item.icons, std::vector<std::string>{"StatusBarIcon"});
  EXPECT_EQ(rig.item.attachments, 1);
  ASSERT_EQ(rig.item.menus.size(), 2u);  // the first build, then the check's posted rebuild
  EXPECT_EQ(rig.item.menus[0], buildStatusMenu({}));
  EXPECT_EQ(rig.item.menus[1], rig.item.menus[0]);
  EXPECT_EQ(server.statsRequests().size(), 1u);
  EXPECT_EQ(rig.loop().activeTimers(), 2);
}

TEST_F(Launch, SignedInTheHandshakeCarriesTheSessionIdAndTheMenuTurnsGreenAfterTheNotification) {
  rig.signInAs("me@example.com");
  server.queue({200, "event: message\ndata: " + kInitialized + "\n\n", "text/event-stream",
                {{"Mcp-Session-Id", "s-9"}}});
  server.queue({202, ""});
  rig.create();

  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "notifications/initialized"}));
  auto requests = server.mcpRequests();
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["params"],
            nlohmann::json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{},)"
                                  R"("clientInfo":{"name":"WistmoorAuth","version":"1.0"}})"));
  EXPECT_FALSE(requests[0].hasHeader("Mcp-Session-Id"));
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "s-9");
  EXPECT_EQ(controller().mcpServerReachable(), true);
  EXPECT_FALSE(controller().isCheckingHealth());
  // The step that sets true rebuilds nothing; the notification's last step
  // does, and sees true.
  ASSERT_EQ(rig.item.menus.size(), 2u);
  EXPECT_EQ(serverRow(rig.item.menus[0]), "  MCP Server 檢查中...");
  EXPECT_EQ(serverRow(rig.item.menus[1]), "  MCP Server 連線正常");
  EXPECT_EQ(rig.lastMenu()[0].title, "Wistmoor — me@example.com");
}

// Each check opens a session; once the check has its verdict, the session is
// ended with a DELETE naming it. Whatever the server answers, or if it
// never does, the verdict stays; only a session the server ended (or does
// not know) is forgotten.
TEST(HealthCheckSession, EndedWithADeleteAfterTheCheckWhateverTheAnswer) {
  const std::string error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})";
  struct Case {
    const char* name;
    ScriptedReply initialize;
    int deleteStatus;  // 0: the DELETE gets no answer in time
    std::optional<bool> reachable;
    std::optional<std::string> sessionAfter;
    std::string line;
  } cases[] = {
      {"ended", {200, kInitialized, "application/json", {{"Mcp-Session-Id", "s-1"}}}, 204, true, std::nullopt,
       "[HealthCheck] end session: HTTP 204"},
      {"405: the server lets no client end it", {200, kInitialized, "application/json", {{"Mcp-Session-Id", "s-1"}}},
       405, true, "s-1", "[HealthCheck] end session: HTTP 405"},
      {"404: already gone", {200, kInitialized, "application/json", {{"Mcp-Session-Id", "s-1"}}}, 404, true,
       std::nullopt, "[HealthCheck] end session: HTTP 404"},
      {"500 keeps it", {200, kInitialized, "application/json", {{"Mcp-Session-Id", "s-1"}}}, 500, true, "s-1",
       "[HealthCheck] end session: HTTP 500"},
      {"no answer in time", {200, kInitialized, "application/json", {{"Mcp-Session-Id", "s-1"}}}, 0, true, "s-1",
       "[HealthCheck] end session: network error"},
      {"a failed handshake's session is ended too", {502, "bad", "text/html", {{"Mcp-Session-Id", "s-1"}}}, 200,
       false, std::nullopt, "[HealthCheck] end session: HTTP 200"},
      {"a JSON-RPC error reply", {404, error, "application/json", {{"Mcp-Session-Id", "s-1"}}}, 200, true,
       std::nullopt, "[HealthCheck] end session: HTTP 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMcpServer server;
    ControllerRig rig(server.baseUrl());
    server.queue(c.initialize);
    server.queue({202, ""});
    // No answer: the server holds the DELETE past the limit.
    server.replyToDelete(c.deleteStatus == 0 ? 200 : c.deleteStatus);
    if (c.deleteStatus == 0) server.holdDelete(std::chrono::milliseconds(1500));
    rig.signInAs("me@example.com");
    StatusBarController::Timeouts timeouts;
    timeouts.endSession = std::chrono::milliseconds(300);
    rig.create(timeouts);

    EXPECT_EQ(rig.controller->mcpServerReachable(), c.reachable);
    EXPECT_FALSE(rig.controller->isCheckingHealth());
    auto deletes = server.deleteRequests();
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].header("Mcp-Session-Id"), "s-1");
    EXPECT_EQ(deletes[0].header("Authorization").rfind("Bearer ", 0), 0u);
    EXPECT_EQ(rig.controller->mcpClient().mcpSessionId(), c.sessionAfter);
    ASSERT_FALSE(rig.healthLog.lines().empty());
    EXPECT_EQ(rig.healthLog.lines().back(), c.line);
  }
}

TEST(HealthCheckSession, NoSessionHandedOutNoDelete) {
  ScriptedMcpServer server;
  ControllerRig rig(server.baseUrl());
  server.queue({200, kInitialized});
  server.queue({202, ""});
  rig.signInAs("me@example.com");
  rig.create();
  EXPECT_EQ(rig.controller->mcpServerReachable(), true);
  EXPECT_TRUE(server.deleteRequests().empty());
}

// The verdict reaches the menu before the DELETE is answered, and no second
// check starts while the DELETE is out.
TEST(HealthCheckSession, TheVerdictDoesNotWaitForTheDelete) {
  ScriptedMcpServer server;
  ControllerRig rig(server.baseUrl());
  server.queue({200, kInitialized, "application/json", {{"Mcp-Session-Id", "s-1"}}});
  server.queue({202, ""});
  server.replyToDelete(200);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  server.beforeDeleteReply = [&] {
    arrived.set_value();
    released.wait();
  };
  rig.signInAs("me@example.com");
  rig.create({}, /*settle=*/false);
  // The main thread keeps running its steps while the DELETE is held.
  auto arrival = arrived.get_future();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (arrival.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      release.set_value();
      FAIL() << "no DELETE arrived";
    }
    rig.loop().runPosted();
  }
  // The menu turns green while the DELETE is still held (the rebuild reads
  // the keyring in the background first).
  bool green = false;
  while (!green && std::chrono::steady_clock::now() < deadline) {
    rig.loop().runPosted();
    green = !rig.item.menus.empty() && serverRow(rig.lastMenu()) == "  MCP Server 連線正常";
    if (!green) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(green);
  EXPECT_EQ(rig.controller->mcpServerReachable(), true);
  // The check lasts until the DELETE is answered: no second one overlaps it.
  EXPECT_TRUE(rig.controller->isCheckingHealth());
  release.set_value();
  rig.loop().settle();
  EXPECT_FALSE(rig.controller->isCheckingHealth());
  EXPECT_EQ(server.mcpRequests().size(), 2u);
  EXPECT_EQ(server.deleteRequests().size(), 1u);
}

TEST_F(Launch, OutcomesOfTheCheck) {
  const std::string error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})";
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<bool> reachable;
    std::vector<std::string> methods;
    std::size_t menus;  // false rebuilds at once; true after the notification
  };
  const Case cases[] = {
      {"404 with a JSON-RPC error counts as reachable", {{404, error}, {202, ""}}, true,
       {"initialize", "notifications/initialized"}, 2},
      {"502: unreachable, no notification", {{502, "Bad Gateway", "text/html"}}, false, {"initialize"}, 2},
      {"a body without JSON: unreachable", {{200, "<html></html>", "text/html"}}, false, {"initialize"}, 2},
      {"the notification failing keeps it reachable", {{200, kInitialized}, {500, "oops"}}, true,
       {"initialize", "notifications/initialized"}, 2},
  };
  for (const auto& c : cases) {
    ScriptedMcpServer server;
    ControllerRig rig(server.baseUrl());
    for (const auto& reply : c.replies) server.queue(reply);
    rig.signInAs("me@example.com");
    rig.create();
    EXPECT_EQ(rig.controller->mcpServerReachable(), c.reachable) << c.name;
    EXPECT_EQ(rig.item.menus.size(), c.menus) << c.name;
    EXPECT_EQ(server.mcpRequests().size(), c.methods.size()) << c.name;
    EXPECT_EQ(hasRow(rig.lastMenu(), "重新連線"), c.reachable == false) << c.name;
  }
}

TEST_F(Launch, NoReplyWithinTheIdleLimitIsUnreachable) {
  rig.signInAs("me@example.com");
  server.queue({200, kInitialized, "application/json", {}, 1500ms});
  rig.create({.call = 300ms});
  EXPECT_EQ(controller().mcpServerReachable(), false);
  EXPECT_EQ(serverRow(rig.lastMenu()), "  MCP Server 無法連線");
}

TEST_F(Launch, ATickWhileACheckIsInFlightStartsNothing) {
  rig.signInAs("me@example.com");
  for (int check = 0; check < 2; ++check) {
    server.queue({200, kInitialized});
    server.queue({202, ""});
  }
  rig.loop().deferBackground = true;
  rig.create({}, /*settle=*/false);
  // The keyring reads of the first rebuild and of the check, one at a time;
  // then the check is under way, held back.
  for (int read = 0; read < 2; ++read) {
    rig.loop().waitForBackground();
    rig.loop().runPosted();
  }
  ASSERT_TRUE(controller().isCheckingHealth());
  // The tick comes while the held check is still in flight. A rebuild asked
  // for after it is answered after it: a new menu means the tick's read has
  // been answered.
  rig.loop().deferBackground = false;
  const int started = rig.loop().backgroundTasksStarted();
  const auto menus = rig.item.menus.size();
  controller().checkHealth();
  controller().updateStatus();
  for (int wait = 0; wait < 1000 && rig.item.menus.size() == menus; ++wait) {
    rig.loop().runPosted();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(rig.item.menus.size(), menus);
  EXPECT_TRUE(controller().isCheckingHealth());
  EXPECT_EQ(rig.loop().backgroundTasksStarted(), started + 2) << "two keyring reads, and no second check";
  rig.loop().settle();
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "notifications/initialized"}));

  // Once it ended, the next tick checks again, a full interval later.
  rig.loop().advance(59s);
  EXPECT_EQ(server.mcpRequests().size(), 2u);
  rig.loop().advance(1s);
  EXPECT_EQ(server.mcpRequests().size(), 4u);
}

TEST_F(Launch, AnExpiredTokenIsRenewedInsideTheCheck) {
  rig.rig.keychain.setAccessToken(test::makeAccessToken("me@example.com", -1h));
  rig.rig.keychain.setRefreshToken("R1");
  const std::string fresh = test::makeAccessToken("me@example.com");
  rig.rig.remote.replyToToken(200, nlohmann::json{{"access_token", fresh}}.dump());
  server.queue({401, ""});
  server.queue({200, kInitialized});
  server.queue({202, ""});
  rig.create();
  EXPECT_EQ(controller().mcpServerReachable(), true);
  auto requests = server.mcpRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(rig.lastMenu()[0].symbol->paletteColor, ColorRole::SystemGreen);
}

TEST_F(Launch, ReconnectWhileACheckIsInFlightRenewsButStartsNoSecondCheck) {
  rig.signInAs("me@example.com");
  rig.rig.keychain.setRefreshToken("R1");
  rig.rig.remote.replyToToken(200, nlohmann::json{{"access_token", test::makeAccessToken("me@example.com")}}.dump());
  // The check's reply comes after the renewal has posted its check.
  server.queue({200, kInitialized, "application/json", {}, 700ms});
  server.queue({202, ""});
  rig.loop().deferBackground = true;
  rig.create({}, /*settle=*/false);
  controller().reconnect();
  rig.loop().deferBackground = false;
  rig.loop().settle();
  EXPECT_EQ(rig.rig.remote.tokenRequests().size(), 1u);
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "notifications/initialized"}));
  EXPECT_EQ(controller().mcpServerReachable(), true);
}

TEST_F(Launch, ReconnectWhoseRenewalSignsOutEndsWithNoResult) {
  rig.signInAs("me@example.com");
  rig.rig.keychain.setRefreshToken("R1");
  server.queue({200, kInitialized});
  server.queue({202, ""});
  rig.create();
  ASSERT_EQ(controller().mcpServerReachable(), true);

  rig.rig.remote.replyToToken(400, R"({"error":"invalid_grant"})");
  rig.item.click(MenuAction::Reconnect);
  rig.loop().settle();
  EXPECT_FALSE(rig.rig.keychain.hasToken());
  EXPECT_EQ(controller().mcpServerReachable(), std::nullopt);
  EXPECT_EQ(rig.lastMenu(), buildStatusMenu({}));
  EXPECT_EQ(server.mcpRequests().size(), 2u) << "no check without a token";
}

TEST_F(Launch, SignOutClearsReachabilityBeforeTheRebuildAndKeepsTheFigures) {
  rig.signInAs("me@example.com");
  server.queue({200, kInitialized});
  server.queue({202, ""});
  server.replyToStats(200, kStats);
  rig.create();
  ASSERT_EQ(controller().mcpServerReachable(), true);
  const auto figures = controller().stats();
  ASSERT_EQ(figures, (KnowledgeStats{8, 3, 5, "2025-07-30"}));

  const auto before = rig.item.menus.size();
  rig.item.click(MenuAction::Logout);
  EXPECT_EQ(controller().mcpServerReachable(), std::nullopt) << "cleared before the rebuild is asked for";
  rig.loop().settle();  // the rebuild, the state change's rebuild, and a check that finds no token
  ASSERT_GT(rig.item.menus.size(), before);
  for (auto menu = rig.item.menus.begin() + before; menu != rig.item.menus.end(); ++menu)
    EXPECT_EQ(*menu, buildStatusMenu({false, false, std::nullopt, std::nullopt, figures}));
  EXPECT_EQ(controller().mcpServerReachable(), std::nullopt);
  EXPECT_EQ(controller().stats(), figures);
  EXPECT_EQ(controller().mcpClient().mcpSessionId(), std::nullopt);

  // The next sign-in starts from "checking": the rebuild's read, then the
  // check's, with the check itself held back.
  rig.signInAs("me@example.com");
  rig.loop().deferBackground = true;
  rig.rig.center.post(kAuthStateChanged);
  rig.loop().waitForBackground();
  rig.loop().runPosted();
  EXPECT_EQ(serverRow(rig.lastMenu()), "  MCP Server 檢查中...");
  rig.loop().waitForBackground();
  rig.loop().runPosted();
  EXPECT_TRUE(controller().isCheckingHealth());
  rig.loop().deferBackground = false;
}

TEST_F(Launch, StatisticsEvery600SecondsAndAFailureKeepsTheLastFigures) {
  server.replyToStats(200, kStats);
  rig.create();
  EXPECT_TRUE(hasRow(rig.lastMenu(), "    專題文章\t8 篇"));

  server.replyToStats(500, "<html>Internal Server Error</html>");
  rig.loop().advance(600s);
  EXPECT_EQ(server.statsRequests().size(), 2u);
  EXPECT_EQ(controller().stats(), (KnowledgeStats{8, 3, 5, "2025-07-30"}));

  server.replyToStats(500, R"({"error":"server_error"})");
  rig.loop().advance(599s);
  EXPECT_EQ(server.statsRequests().size(), 2u);
  rig.loop().advance(1s);
  EXPECT_EQ(controller().stats(), (KnowledgeStats{0, 0, 0, ""}));
  EXPECT_TRUE(hasRow(rig.lastMenu(), "    新聞更新\t—"));
  EXPECT_EQ(rig.rig.remote.tokenRequests().size(), 0u);
  for (const auto& r : server.statsRequests()) EXPECT_FALSE(r.hasHeader("Authorization"));
}

TEST_F(Launch, AnUnreachableServerKeepsTheLoadingRow) {
  ControllerRig offline("http://127.0.0.1:1");
  offline.create();
  EXPECT_EQ(offline.controller->stats(), std::nullopt);
  EXPECT_TRUE(hasRow(offline.lastMenu(), "    載入中…"));
}

TEST_F(Launch, ActionsReachTheirTargetsAndRebuildsAreStable) {
  rig.create();
  rig.item.click(MenuAction::Login);
  EXPECT_EQ(rig.rig.browser.opened.size(), 1u);
  const auto menus = rig.item.menus.size();
  rig.item.click(MenuAction::Quit);
  EXPECT_EQ(rig.item.terminations, 1);
  EXPECT_EQ(rig.item.menus.size(), menus) << "quit does nothing else";

  for (int rebuild = 0; rebuild < 2; ++rebuild) {
    controller().updateStatus();
    rig.loop().settle();
  }
  ASSERT_EQ(rig.item.menus.size(), menus + 2);
  EXPECT_EQ(rig.item.menus[rig.item.menus.size() - 1], rig.item.menus[rig.item.menus.size() - 2]);
}

TEST_F(Launch, TimersAndNotificationsDoNotReachAGoneController) {
  rig.signInAs("me@example.com");
  rig.create();
  const auto requests = server.mcpRequests().size();
  const auto menus = rig.item.menus.size();
  rig.controller.reset();
  rig.loop().advance(600s);
  rig.rig.center.post(kAuthStateChanged);
  rig.loop().settle();
  EXPECT_EQ(server.mcpRequests().size(), requests);
  EXPECT_EQ(rig.item.menus.size(), menus);
}

// The keyring can stall for seconds: the menu and the check read it only
// in background tasks, and a rebuild reads the token once for all it shows.
TEST_F(Launch, TheKeyringIsReadOffTheMainThreadOncePerRebuild) {
  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> reads{0}, readsOnMain{0};
  rig.rig.store.beforeFind = [&] {
    ++reads;
    if (std::this_thread::get_id() == mainThread) ++readsOnMain;
  };
  rig.signInAs("me@example.com");
  server.queue({200, kInitialized});
  server.queue({202, ""});
  rig.create();
  rig.loop().advance(60s);
  rig.rig.center.post(kAuthStateChanged);
  rig.loop().settle();
  EXPECT_EQ(readsOnMain, 0);

  const int before = reads;
  const auto menus = rig.item.menus.size();
  controller().updateStatus();
  rig.loop().settle();
  EXPECT_EQ(reads - before, 1);
  EXPECT_EQ(rig.item.menus.size(), menus + 1);
  EXPECT_EQ(rig.lastMenu()[0].title, "Wistmoor — me@example.com");
}

// A keyring that fails to answer (its calls time out) tells nothing about
// the user: the menu keeps what it showed and no check starts, until the
// keyring answers again.
TEST_F(Launch, AKeyringThatFailsToAnswerLeavesTheMenuAsItWasUntilItAnswersAgain) {
  rig.signInAs("me@example.com");
  server.queue({200, kInitialized});
  server.queue({202, ""});
  rig.create();
  const MenuRows shown = rig.lastMenu();
  ASSERT_EQ(shown[0].symbol->paletteColor, ColorRole::SystemGreen);
  const auto requests = server.mcpRequests().size();

  rig.rig.store.failFind = true;
  rig.loop().advance(60s);
  controller().updateStatus();
  rig.loop().settle();
  EXPECT_EQ(server.mcpRequests().size(), requests) << "no check while the token is unknown";
  EXPECT_EQ(rig.lastMenu(), shown);

  // Meanwhile the user signed out elsewhere; the next tick finds out.
  rig.rig.store.failFind = false;
  rig.rig.keychain.deleteItem("access_token");
  rig.loop().advance(60s);
  EXPECT_EQ(controller().mcpServerReachable(), std::nullopt);
  EXPECT_EQ(rig.lastMenu(), buildStatusMenu({}));
}

}  // namespace
}  // namespace wistmoor
