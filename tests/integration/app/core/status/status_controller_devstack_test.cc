// The status controller against the dev stack's real provider and MCP
// server, with the session keyring and Qt's event loop: after a sign-in the
// health check turns the server reachable; a failing gateway turns it
// unreachable, and a reconnect after recovery brings it back; an expired
// token is renewed inside the check; the dashboard shows what the server
// reports; the stack's server that speaks only MCP 2026-07-28 (the MCP SDK's
// v2 server) is found reachable through server/discover. The health-check
// lines go through the journal, or standard error where no journal runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/core/signin/browser_auth_session.h"
#include "app/core/credentials/jwt_helper.h"
#include "app/core/push/push_manager.h"
#include "app/core/status/status_bar_controller.h"
#include "app/linux/desktop/journal_log.h"
#include "app/linux/keyring/libsecret_store.h"
#include "app/linux/desktop/qt_event_loop.h"
#include "tests/support/app_recorders.h"
#include "tests/support/devstack.h"
#include "tests/support/keyring_items.h"
#include "tests/support/qt_wait.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

// The lines the controller logs, recorded and passed on to the journal.
class TeeLog final : public LineLog {
 public:
  explicit TeeLog(LineLog& next) : next_(next) {}
  void writeLine(std::string_view line) override {
    next_.writeLine(line);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  LineLog& next_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The application's parts, wired as main() wires them, with a recording tray.
struct App {
  explicit App(const test::DevStack& stack) : info(stack.appInfoFile()) {
    for (const char* key : {"access_token", "refresh_token", "push_token"}) keychain.deleteItem(key);
  }
  ~App() {
    controller.reset();
    // A check still running or queued holds the controller, which needs the
    // parts below when it goes.
    loop.drain(2s);
    for (const char* key : {"access_token", "refresh_token", "push_token"}) keychain.deleteItem(key);
  }
  void start() {
    controller = StatusBarController::create({keychain, info, loop, center, oauth, item, log});
  }

  QtEventLoop loop;
  LibsecretStore secrets;
  KeychainHelper keychain{secrets};
  InfoDictionary info;
  test::RecordingLog appLog;
  NotificationCenter center;
  test::RecordingNotifier notifier{loop};
  test::FeedingRegistrar registrar;
  test::RecordingBrowser browser;
  BrowserAuthSession authSession{browser, loop};
  std::shared_ptr<PushManager> push = PushManager::create({keychain, info, loop, notifier, registrar, appLog});
  std::shared_ptr<OAuthManager> oauth =
      OAuthManager::create({keychain, info, loop, authSession, notifier, center, push, appLog});
  JournalLog journal{"WistmoorAuth", "com.zornik.WistmoorAuth", "HealthCheck"};
  TeeLog log{journal};
  test::RecordingStatusItem item;
  std::shared_ptr<StatusBarController> controller;
};

class StatusWithDevStack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the session of scripts/session.sh";
    static int argc = 1;
    static char name[] = "app_status_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  std::unique_ptr<QCoreApplication> app_;
};

bool journalRuns() { return std::filesystem::exists("/run/systemd/journal/socket"); }

TEST_F(StatusWithDevStack, ReachableAfterSignInUnreachableBehindAFailingGatewayBackAfterReconnect) {
  test::DevStack stack;
  ASSERT_TRUE(stack.ready()) << stack.failure();
  App app(stack);
  ASSERT_TRUE(stack.signInToKeyring());
  const auto firstToken = app.keychain.accessToken();

  if (!journalRuns()) ::testing::internal::CaptureStderr();
  app.start();
  ASSERT_TRUE(spinUntil([&] {
    return app.controller->mcpServerReachable() == true && !app.controller->isCheckingHealth();
  })) << ::testing::PrintToString(app.log.lines());
  ASSERT_TRUE(spinUntil([&] { return app.controller->stats().has_value(); }));
  const std::string stderrText = journalRuns() ? std::string() : ::testing::internal::GetCapturedStderr();

  // The figures are the ones the server reports.
  auto [status, body] = stack.get("/api/stats");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(app.controller->stats(), readKnowledgeStats(body));
  EXPECT_GT(app.controller->stats()->topics, 0);
  EXPECT_TRUE(spinUntil([&] { return app.item.menus.back()[0].title == "Wistmoor — demo@wistmoor.example"; }, 5s));

  auto lines = app.log.lines();
  // The check ends the session its handshake opened before it counts as done.
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[HealthCheck] initialize: HTTP 200 body=")) << lines[0];
  EXPECT_NE(lines[0].find("\"protocolVersion\":\"2025-03-26\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "[HealthCheck] notify notifications/initialized: HTTP 202");
  EXPECT_EQ(lines[2], "[HealthCheck] end session: HTTP 200");
  if (!journalRuns()) {
    EXPECT_EQ(stderrText, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  }
  for (const auto& line : lines) EXPECT_EQ(line.find(*firstToken), std::string::npos) << "no token in a line";

  // A failing gateway: unreachable, with the reconnect row.
  ASSERT_EQ(stack.postJson("/test/mcp-failure", {{"status", 502}}).first, 200);
  app.controller->checkHealth();
  // The menu follows once the keyring has been read for its rebuild.
  auto reconnectShown = [&] {
    for (const auto& row : app.item.menus.back())
      if (row.action == MenuAction::Reconnect) return true;
    return false;
  };
  ASSERT_TRUE(spinUntil([&] { return app.controller->mcpServerReachable() == false; }));
  EXPECT_EQ(app.log.lines().back(), "[HealthCheck] initialize: HTTP 502 body=<html><body><h1>502</h1></body></html>");
  EXPECT_TRUE(spinUntil(reconnectShown, 5s));

  // Recovered; the user reconnects: a renewal, then a check.
  ASSERT_EQ(stack.postJson("/test/mcp-failure", {{"status", nullptr}}).first, 200);
  app.item.click(MenuAction::Reconnect);
  ASSERT_TRUE(spinUntil([&] { return app.controller->mcpServerReachable() == true; }));
  EXPECT_NE(app.keychain.accessToken(), firstToken) << "reconnect renews the token";
}

TEST_F(StatusWithDevStack, AnExpiredTokenIsRenewedInsideTheCheck) {
  test::DevStack stack({"--access-token-ttl", "2"});
  ASSERT_TRUE(stack.ready()) << stack.failure();
  App app(stack);
  ASSERT_TRUE(stack.signInToKeyring());
  ASSERT_TRUE(spinUntil([&] { return JWTHelper::isTokenExpired(app.keychain); }, 10s));

  app.start();
  ASSERT_TRUE(spinUntil([&] {
    return app.controller->mcpServerReachable().has_value() && !app.controller->isCheckingHealth();
  }));
  EXPECT_EQ(app.controller->mcpServerReachable(), true) << ::testing::PrintToString(app.log.lines());
  auto lines = app.log.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[HealthCheck] initialize: HTTP 401 body=")) << lines[0];
  EXPECT_EQ(lines[1], "[HealthCheck] initialize: 401, refreshing token...");
  EXPECT_TRUE(lines[2].starts_with("[HealthCheck] initialize: retry HTTP 200 body=")) << lines[2];
  // The retry's session id is not taken, so the notification goes without
  // one and the server refuses it; the check still counts the server
  // reachable.
  EXPECT_EQ(lines[3], "[HealthCheck] notify notifications/initialized: HTTP 400");
}

bool offersSignIn(const MenuRows& rows) {
  for (const auto& row : rows)
    if (row.action == MenuAction::Login) return true;
  return false;
}

// A provider that rotates refresh tokens and revokes the grant when a used
// one comes back, and answers renewals slowly: the check's 401 and two
// reconnects 50 ms apart all want a renewal while one is under way. They
// share its one refresh grant; the user stays signed in with the refresh
// token it brought, which the provider still takes.
TEST_F(StatusWithDevStack, A401AndTwoReconnectsDuringOneSlowRenewalLeaveTheUserSignedIn) {
  test::DevStack stack({"--rotate-refresh-tokens", "--access-token-ttl", "2"});
  ASSERT_TRUE(stack.ready()) << stack.failure();
  App app(stack);
  ASSERT_TRUE(stack.signInToKeyring());
  const auto firstRefresh = app.keychain.refreshToken();
  ASSERT_TRUE(firstRefresh);
  ASSERT_TRUE(spinUntil([&] { return JWTHelper::isTokenExpired(app.keychain); }, 10s));

  ASSERT_TRUE(stack.setTokenDelay(1500ms));
  app.start();  // its check meets a 401 and renews
  ASSERT_TRUE(spinUntil([&] {
    auto lines = app.log.lines();
    return !lines.empty() && lines.back() == "[HealthCheck] initialize: 401, refreshing token...";
  }));
  app.controller->reconnect();
  test::spinFor(50ms);
  app.controller->reconnect();
  ASSERT_TRUE(stack.setTokenDelay(0ms));

  ASSERT_TRUE(spinUntil([&] { return !JWTHelper::isTokenExpired(app.keychain); }, 20s));
  test::spinFor(2s);  // the reconnects' checks
  ASSERT_TRUE(spinUntil([&] { return !app.controller->isCheckingHealth(); }));
  EXPECT_EQ(app.controller->mcpServerReachable(), true) << ::testing::PrintToString(app.log.lines());
  EXPECT_FALSE(offersSignIn(app.item.menus.back()));
  const auto renewedRefresh = app.keychain.refreshToken();
  ASSERT_TRUE(renewedRefresh);
  EXPECT_NE(renewedRefresh, firstRefresh);

  // The stored refresh token is the latest: the provider takes it.
  const auto access = app.keychain.accessToken();
  std::atomic<bool> renewed{false};
  app.loop.runInBackground([&] {
    app.oauth->refreshAccessToken();
    renewed = true;
  });
  ASSERT_TRUE(spinUntil([&] { return renewed.load(); }));
  EXPECT_TRUE(app.keychain.accessToken().has_value());
  EXPECT_NE(app.keychain.accessToken(), access);
  EXPECT_NE(app.keychain.refreshToken(), renewedRefresh);
}

// "登出" while a renewal waits for a slow provider: when the renewal's
// answer arrives it is dropped, and the keyring and the menu stay signed
// out. (A real wait of some seconds: the renewal timer is gone with the
// sign-out, and the hourly rhythm of the checks cannot bring tokens back.)
TEST_F(StatusWithDevStack, SignOutDuringASlowRenewalStaysSignedOut) {
  test::DevStack stack({"--rotate-refresh-tokens"});
  ASSERT_TRUE(stack.ready()) << stack.failure();
  App app(stack);
  ASSERT_TRUE(stack.signInToKeyring());
  app.start();
  ASSERT_TRUE(spinUntil([&] {
    return app.controller->mcpServerReachable() == true && !app.controller->isCheckingHealth();
  }));

  ASSERT_TRUE(stack.setTokenDelay(2000ms));
  std::atomic<bool> renewed{false};
  app.loop.runInBackground([&] {
    app.oauth->refreshAccessToken();
    renewed = true;
  });
  test::spinFor(500ms);  // the renewal is at the provider
  app.item.click(MenuAction::Logout);
  // The menu follows a keyring read in the background.
  ASSERT_TRUE(spinUntil([&] { return offersSignIn(app.item.menus.back()); }));
  ASSERT_TRUE(spinUntil([&] { return renewed.load(); }, 20s));

  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(test::lookupSecret("com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token"),
              std::nullopt);
    ASSERT_EQ(test::lookupSecret("com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.refresh_token"),
              std::nullopt);
    ASSERT_TRUE(offersSignIn(app.item.menus.back()));
    test::spinFor(200ms);
  }
  EXPECT_FALSE(app.oauth->hasRefreshTimer());
}

// The app pointed at the stack's endpoint that serves only 2026-07-28: the
// settings file is read on every use, so rewriting it is enough.
void useModernOnlyEndpoint(const test::DevStack& stack) {
  auto info = nlohmann::json::parse(std::ifstream(stack.appInfoFile()));
  info["MCP_SERVER_URL"] = stack.mcpBaseUrl() + "/v2/modern";
  std::ofstream(stack.appInfoFile()) << info.dump();
}

bool contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST_F(StatusWithDevStack, AServerThatSpeaksOnly20260728IsReachableThroughDiscovery) {
  test::DevStack stack;
  ASSERT_TRUE(stack.ready()) << stack.failure();
  App app(stack);
  ASSERT_TRUE(stack.signInToKeyring());
  useModernOnlyEndpoint(stack);

  app.start();
  ASSERT_TRUE(spinUntil([&] {
    return app.controller->mcpServerReachable().has_value() && !app.controller->isCheckingHealth();
  }));
  EXPECT_EQ(app.controller->mcpServerReachable(), true) << ::testing::PrintToString(app.log.lines());
  auto lines = app.log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[HealthCheck] initialize: HTTP 400 body=")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "-32022")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[HealthCheck] server/discover: HTTP 200 body=")) << lines[1];
  EXPECT_TRUE(contains(lines[1], R"("supportedVersions":["2026-07-28"])")) << lines[1];

  // The server down behind its gateway: unreachable at the next check.
  ASSERT_EQ(stack.postJson("/test/mcp-failure", {{"status", 502}}).first, 200);
  app.controller->checkHealth();
  ASSERT_TRUE(spinUntil([&] { return app.controller->mcpServerReachable() == false; }));
  EXPECT_TRUE(app.log.lines().back().starts_with("[HealthCheck] initialize: HTTP 502 body=")) << app.log.lines().back();
}

TEST_F(StatusWithDevStack, AnExpiredTokenIsRenewedBeforeTheDiscoveryOfAServerThatSpeaksOnly20260728) {
  test::DevStack stack({"--access-token-ttl", "2"});
  ASSERT_TRUE(stack.ready()) << stack.failure();
  App app(stack);
  ASSERT_TRUE(stack.signInToKeyring());
  useModernOnlyEndpoint(stack);
  ASSERT_TRUE(spinUntil([&] { return JWTHelper::isTokenExpired(app.keychain); }, 10s));

  app.start();
  ASSERT_TRUE(spinUntil([&] {
    return app.controller->mcpServerReachable().has_value() && !app.controller->isCheckingHealth();
  }));
  EXPECT_EQ(app.controller->mcpServerReachable(), true) << ::testing::PrintToString(app.log.lines());
  auto lines = app.log.lines();
  // The token check comes before the version check there: the handshake
  // meets the 401, and the discovery goes with the renewed token.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[HealthCheck] initialize: HTTP 401 body=")) << lines[0];
  EXPECT_EQ(lines[1], "[HealthCheck] initialize: 401, refreshing token...");
  EXPECT_TRUE(lines[2].starts_with("[HealthCheck] initialize: retry HTTP 400 body=")) << lines[2];
  EXPECT_TRUE(contains(lines[2], "-32022")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("[HealthCheck] server/discover: HTTP 200 body=")) << lines[3];
}

}  // namespace
}  // namespace wistmoor
