// The built wistmoor-proxy against the dev stack's MCP server, with the
// signed-in user's token in the session's real keyring: sessions the server
// ends after an idle time, or loses when it restarts, are renewed without the
// client noticing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/http_client.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/devstack.h"
#include "tests/support/keyring_items.h"

namespace wistmoor::test {
namespace {

using namespace std::chrono_literals;

const std::string kService = "com.zornik.wistmoor-auth";
const std::string kAccount = "com.zornik.wistmoor-auth.access_token";

std::string proxyPath() {
  const char* dir = std::getenv("WISTMOOR_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/wistmoor-proxy";
}

nlohmann::json request(int id, const std::string& method) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (method == "initialize") {
    message["params"] = {{"protocolVersion", "2025-03-26"},
                         {"capabilities", nlohmann::json::object()},
                         {"clientInfo", {{"name", "proxy-test"}, {"version", "1"}}}};
  }
  return message;
}

// One MCP client session through the proxy.
class Client {
 public:
  explicit Client(const std::string& url) : proxy_({proxyPath(), "-server", url}) {}

  nlohmann::json call(int id, const std::string& method) {
    proxy_.write(request(id, method).dump() + "\n");
    const auto line = proxy_.readLine(30s);
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  }
  void handshake() {
    const auto reply = call(0, "initialize");
    ASSERT_TRUE(reply.contains("result")) << reply;
    proxy_.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  // tools/list answered with the stack's tools.
  void expectTools(int id) {
    const auto reply = call(id, "tools/list");
    ASSERT_TRUE(reply.contains("result")) << reply << "\n" << proxy_.stderrText();
    EXPECT_FALSE(reply["result"]["tools"].empty()) << reply;
  }
  std::string finish() {
    proxy_.closeStdin();
    EXPECT_EQ(proxy_.wait(), 0);
    EXPECT_EQ(proxy_.unreadStdout(), "");
    return proxy_.stderrText();
  }

 private:
  ChildProcess proxy_;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until the stack has ended a session that was opened after every
// request made so far and then left idle: those older are over too. The
// probe is a session of its own, so looking at it ends its idleness and
// each round opens a new one.
bool waitForIdleSessionsToEnd(const DevStack& stack, std::chrono::seconds idle) {
  const std::string token(trimSpace(lookupSecret(kService, kAccount).value_or("")));
  const auto post = [&](const nlohmann::json& body, const std::string& session) {
    const std::string text = body.dump();
    HttpRequest http;
    http.method = "POST";
    http.url = stack.description.value("mcpUrl", "");
    http.headers = {{"Content-Type", "application/json"},
                    {"Accept", "application/json, text/event-stream"},
                    {"Authorization", "Bearer " + token}};
    if (!session.empty()) http.headers.push_back({"Mcp-Session-Id", session});
    http.body = text;
    http.totalTimeout = 20s;
    HttpClient client;
    return client.send(http);
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto opened = post(request(0, "initialize"), "");
    const auto session = opened.ok() ? opened.value().header("Mcp-Session-Id") : std::nullopt;
    if (!session) return false;
    std::this_thread::sleep_for(idle + 1s);
    const auto probed = post(request(1, "tools/list"), *session);
    if (probed.ok() && probed.value().status == 404) return true;
  }
  return false;
}

class ProxyDevStack : public ::testing::Test {
 protected:
  void SetUp() override { clearSecret(kService, kAccount); }
  void TearDown() override { clearSecret(kService, kAccount); }
};

TEST_F(ProxyDevStack, SessionEndedForIdlenessIsRenewed) {
  DevStack stack({"--session-idle-timeout", "2"});
  ASSERT_TRUE(stack.ready()) << stack.failure();
  ASSERT_TRUE(stack.signInToKeyring());
  Client client(stack.description.value("mcpUrl", ""));
  client.handshake();
  client.expectTools(1);
  ASSERT_TRUE(waitForIdleSessionsToEnd(stack, 2s));
  client.expectTools(2);
  client.expectTools(3);
  const std::string log = client.finish();
  EXPECT_EQ(count(log, "[proxy] session renewed"), 1u) << log;
  EXPECT_EQ(count(log, "error"), 0u) << log;
}

TEST_F(ProxyDevStack, SessionLostInARestartOnTheSamePortIsRenewed) {
  auto stack = std::make_unique<DevStack>();
  ASSERT_TRUE(stack->ready()) << stack->failure();
  ASSERT_TRUE(stack->signInToKeyring());
  const std::string url = stack->description.value("mcpUrl", "");
  const auto colon = url.rfind(':');
  const std::string port = url.substr(colon + 1, url.find('/', colon) - colon - 1);
  Client client(url);
  client.handshake();
  client.expectTools(1);

  stack.reset();
  stack = std::make_unique<DevStack>(std::vector<std::string>{"--mcp-port", port});
  ASSERT_TRUE(stack->ready()) << stack->failure();
  ASSERT_EQ(stack->description.value("mcpUrl", ""), url);
  // A new provider signs with new keys: the user signs in again, as the
  // app's next renewal would do for them.
  ASSERT_TRUE(stack->signInToKeyring());
  client.expectTools(2);
  const std::string log = client.finish();
  EXPECT_EQ(count(log, "[proxy] session renewed"), 1u) << log;
}

}  // namespace
}  // namespace wistmoor::test
