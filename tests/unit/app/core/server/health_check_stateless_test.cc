// The health check against a server on 127.0.0.1 that speaks only MCP's
// stateless revision (2026-07-28): it refuses "initialize" with -32022, and
// the check asks "server/discover" instead, where only a result means
// reachable. A 401 on either request renews the token once for that
// request. Other refusals of the handshake count as they always did.
#include <gtest/gtest.h>

#include "app/core/status/status_menu.h"
#include "tests/support/app_controller_rig.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ControllerRig;
using test::ScriptedMcpServer;
using test::ScriptedReply;

// As the MCP SDK's modern-only server answers the app's handshake.
const std::string kRefused =
    R"({"jsonrpc":"2.0","error":{"code":-32022,"message":"Unsupported protocol version: 2025-03-26",)"
    R"("data":{"supported":["2026-07-28"],"requested":"2025-03-26"}},"id":7})";
const std::string kDiscovered =
    R"({"result":{"supportedVersions":["2026-07-28"],"capabilities":{},"resultType":"complete"},)"
    R"("jsonrpc":"2.0","id":8})";
const std::string kInitialized = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})";

std::vector<std::string> methods(const std::vector<test::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(json::parse(r.body)["method"]);
  return out;
}

std::string serverRow(const MenuRows& rows) {
  for (const auto& row : rows)
    if (row.title.starts_with("  MCP Server")) return row.title;
  return "(none)";
}

// A controller signed in with T1, whose renewal stores T2.
struct Check {
  explicit Check(StatusBarController::Timeouts timeouts = {}) : timeouts(timeouts) {
    rig.rig.keychain.setAccessToken("T1");
    rig.rig.keychain.setRefreshToken("R1");
    rig.rig.remote.replyToToken(200, R"({"access_token":"T2"})");
  }
  // Queues the replies in turn and launches the controller, whose first
  // check runs to its end.
  void run(const std::vector<ScriptedReply>& replies) {
    for (const auto& reply : replies) server.queue(reply);
    rig.create(timeouts);
  }
  StatusBarController::Timeouts timeouts;
  ScriptedMcpServer server;
  ControllerRig rig{server.baseUrl()};
};

TEST(HealthCheckStateless, TheDiscoveryDecidesWhenInitializeIsRefusedWithMinus32022) {
  const std::string methodNotFound = R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})";
  const std::string refusedAgain = R"({"jsonrpc":"2.0","id":8,"error":{"code":-32022,"message":"no"}})";
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;  // initialize's, then server/discover's
    bool reachable;
    std::vector<std::string> methods;
    std::size_t renewals;
    std::string lastLine;
  };
  const Case cases[] = {
      {"a result: reachable", {{400, kRefused}, {200, kDiscovered}}, true, {"initialize", "server/discover"}, 0,
       "[HealthCheck] server/discover: HTTP 200 body=" + kDiscovered},
      {"a result in an event stream",
       {{400, kRefused}, {200, "event: message\ndata: " + kDiscovered + "\n\n", "text/event-stream"}}, true,
       {"initialize", "server/discover"}, 0, ""},
      {"the refusal in a 200 reply", {{200, kRefused}, {200, kDiscovered}}, true, {"initialize", "server/discover"},
       0, ""},
      {"discovery answered 500", {{400, kRefused}, {500, kDiscovered}}, false, {"initialize", "server/discover"}, 0,
       "[HealthCheck] server/discover: HTTP 500 body=" + kDiscovered},
      {"discovery refused as an unknown method", {{400, kRefused}, {404, methodNotFound}}, false,
       {"initialize", "server/discover"}, 0, ""},
      {"discovery refused for its version too", {{400, kRefused}, {400, refusedAgain}}, false,
       {"initialize", "server/discover"}, 0, ""},
      {"discovery answered without JSON", {{400, kRefused}, {200, "<html></html>", "text/html"}}, false,
       {"initialize", "server/discover"}, 0, ""},
      {"discovery 401: renewed, retried, a result", {{400, kRefused}, {401, ""}, {200, kDiscovered}}, true,
       {"initialize", "server/discover", "server/discover"}, 1,
       "[HealthCheck] server/discover: retry HTTP 200 body=" + kDiscovered},
      {"discovery 401 twice: the second is no result", {{400, kRefused}, {401, ""}, {401, R"({"error":"invalid_token"})"}},
       false, {"initialize", "server/discover", "server/discover"}, 1,
       "[HealthCheck] server/discover: retry HTTP 401 body={\"error\":\"invalid_token\"}"},
      {"initialize 401: renewed, then refused, then discovered with the new token",
       {{401, ""}, {400, kRefused}, {200, kDiscovered}}, true, {"initialize", "initialize", "server/discover"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    check.run(c.replies);
    auto& controller = *check.rig.controller;
    EXPECT_EQ(controller.mcpServerReachable(), c.reachable);
    EXPECT_FALSE(controller.isCheckingHealth());
    auto requests = check.server.mcpRequests();
    EXPECT_EQ(methods(requests), c.methods) << "no notification in the stateless revision";
    EXPECT_TRUE(check.server.deleteRequests().empty()) << "no session to end";
    EXPECT_EQ(check.rig.rig.remote.tokenRequests().size(), c.renewals);
    if (!c.lastLine.empty()) {
      ASSERT_FALSE(check.rig.healthLog.lines().empty());
      EXPECT_EQ(check.rig.healthLog.lines().back(), c.lastLine);
    }
    // The verdict rebuilds the menu in the same step: the launch's build
    // and one more.
    ASSERT_EQ(check.rig.item.menus.size(), 2u);
    EXPECT_EQ(serverRow(check.rig.lastMenu()), c.reachable ? "  MCP Server 連線正常" : "  MCP Server 無法連線");
    // Every discovery goes out with the token of its moment and the
    // revision's framing, the same body on a retry.
    const std::string token = c.renewals ? "Bearer T2" : "Bearer T1";
    std::optional<std::string> firstDiscovery;
    for (const auto& r : requests) {
      const json body = json::parse(r.body);
      if (body["method"] != "server/discover") continue;
      if (!firstDiscovery) firstDiscovery = r.body;
      EXPECT_EQ(r.body, *firstDiscovery);
      EXPECT_EQ(r.header("MCP-Protocol-Version"), "2026-07-28");
      EXPECT_EQ(r.header("Mcp-Method"), "server/discover");
      EXPECT_FALSE(r.hasHeader("Mcp-Session-Id"));
      EXPECT_EQ(body["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
      EXPECT_EQ(body["params"]["_meta"]["io.modelcontextprotocol/clientInfo"]["name"], "WistmoorAuth");
      EXPECT_TRUE(body["params"]["_meta"]["io.modelcontextprotocol/clientCapabilities"].is_object());
      EXPECT_TRUE(body["id"].is_number_integer());
    }
    EXPECT_EQ(requests.back().header("Authorization"), token);
  }
}

TEST(HealthCheckStateless, ADiscoveryWithoutAReplyInTimeIsUnreachable) {
  Check check({.call = 300ms});
  check.run({{400, kRefused}, {200, kDiscovered, "application/json", {}, 1500ms}});
  EXPECT_EQ(check.rig.controller->mcpServerReachable(), false);
  EXPECT_EQ(check.rig.healthLog.lines().back(), "[HealthCheck] server/discover: network error");
}

// Only -32022 sends the check to the discovery: every other reply object,
// errors included, is the handshake's answer as before, with the
// notification and the session's end.
TEST(HealthCheckStateless, OtherRefusalsOfTheHandshakeCountAsBefore) {
  const std::string mismatch = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":"Mcp-Method missing"}})";
  const std::string invalid = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Bad Request"}})";
  for (const auto& initialize : {ScriptedReply{400, mismatch, "application/json", {{"Mcp-Session-Id", "s-1"}}},
                                 ScriptedReply{400, invalid, "application/json", {{"Mcp-Session-Id", "s-1"}}},
                                 ScriptedReply{200, kInitialized, "application/json", {{"Mcp-Session-Id", "s-1"}}}}) {
    SCOPED_TRACE(initialize.body);
    Check check;
    check.run({initialize, {202, ""}});
    EXPECT_EQ(check.rig.controller->mcpServerReachable(), true);
    EXPECT_EQ(methods(check.server.mcpRequests()), (std::vector<std::string>{"initialize", "notifications/initialized"}));
    EXPECT_EQ(check.server.deleteRequests().size(), 1u);
  }
}

// The next check starts with the handshake again: a server may come to
// speak it, and a refusal costs one request.
TEST(HealthCheckStateless, EachCheckTriesTheHandshakeFirst) {
  Check check;
  check.run({{400, kRefused}, {200, kDiscovered}, {200, kInitialized}, {202, ""}});
  ASSERT_EQ(check.rig.controller->mcpServerReachable(), true);
  check.rig.loop().advance(60s);
  EXPECT_EQ(methods(check.server.mcpRequests()),
            (std::vector<std::string>{"initialize", "server/discover", "initialize", "notifications/initialized"}));
  EXPECT_EQ(check.rig.controller->mcpServerReachable(), true);
}

}  // namespace
}  // namespace wistmoor
