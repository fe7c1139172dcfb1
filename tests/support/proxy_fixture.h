// The built wistmoor-proxy against a scripted HTTP server on 127.0.0.1, with
// its token and device items in the real keyring of the test session: the
// fixture of the proxy's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/keyring_items.h"
#include "tests/support/scripted_server.h"

namespace wistmoor::test {

inline const std::string kService = "com.zornik.wistmoor-auth";
inline const std::string kAccount = "com.zornik.wistmoor-auth.access_token";
inline const std::string kSignIn = "認證失敗（401）：請在 WistmoorAuth.app 重新登入";

inline std::string proxyPath() {
  const char* dir = std::getenv("WISTMOOR_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/wistmoor-proxy";
}

inline std::string errorReply(const std::string& id, const std::string& message) {
  return R"({"error":{"code":-32603,"message":")" + message + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

class ProxyRelay : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(keyringUnfitFor(kItems), ""); }
  // Also after a failure: an item left behind would reach later tests.
  void TearDown() override { EXPECT_EQ(clearItems(kItems), ""); }

  inline static const std::vector<KeyringItem> kItems = {{kService, kAccount}, {"com.zornik.platform", "device"}};

  ChildProcess& start(const std::string& url) {
    proxy = std::make_unique<ChildProcess>(std::vector<std::string>{proxyPath(), "-server", url});
    return *proxy;
  }
  ChildProcess& start() { return start(server.url("/mcp")); }

  // Sends one line and waits for the proxy to finish with it: either a reply
  // line, or (when none is expected) the server having seen the request.
  std::optional<std::string> exchange(const std::string& line,
                                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    proxy->write(line + "\n");
    return proxy->readLine(wait);
  }

  // True once the server has taken `count` requests (its reply to the last
  // may still be on its way).
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (server.requests().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Ends the proxy's input and returns everything it wrote after that.
  std::string finish(int expectedStatus = 0) {
    proxy->closeStdin();
    EXPECT_EQ(proxy->wait(), expectedStatus) << proxy->stderrText();
    return proxy->unreadStdout();
  }

  ScriptedServer server;
  std::unique_ptr<ChildProcess> proxy;
};

}  // namespace wistmoor::test
