// The built program while the provider is out of reach: the dev stack's
// provider behind a link on 127.0.0.1 that the test cuts and restores, a
// stand-in NetworkManager on a private system bus that reports the network
// gone and back, and the session's keyring.
//
// The provider issues access tokens that live 20 seconds, so the program
// renews at once at launch (the token is within a minute of its expiry),
// and again on its first retry 15 seconds later: two renewals that get no
// reply. The user stays signed in with both tokens as they were, and the
// moment the network is reported back the renewal goes through.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/credentials/jwt_helper.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/linux/keyring/libsecret_store.h"
#include "tests/support/child_process.h"
#include "tests/support/devstack.h"
#include "tests/support/free_port.h"
#include "tests/support/network_manager_stand_in.h"
#include "tests/support/program_with_dev_stack.h"
#include "tests/support/qt_wait.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The provider as the program reaches it: one port of 127.0.0.1 that either
// refuses every connection or passes token requests on to the real provider.
class ProviderLink {
 public:
  explicit ProviderLink(const std::string& upstreamIssuer) : port_(test::freeLoopbackPort()) {
    // "http://host:port/path": the origin, then the token endpoint's path.
    const auto slash = upstreamIssuer.find('/', upstreamIssuer.find("://") + 3);
    upstreamOrigin_ = upstreamIssuer.substr(0, slash);
    upstreamPath_ = upstreamIssuer.substr(slash) + "/protocol/openid-connect/token";
  }
  ~ProviderLink() { cut(); }

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_) + "/realms/wistmoor"; }

  bool restore() {
    server_ = std::make_unique<httplib::Server>();
    server_->Post("/realms/wistmoor/protocol/openid-connect/token",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    httplib::Client upstream(upstreamOrigin_);
                    auto reply = upstream.Post(upstreamPath_, req.body, "application/x-www-form-urlencoded");
                    if (!reply) {
                      res.status = 502;
                      return;
                    }
                    res.status = reply->status;
                    res.set_content(reply->body, reply->get_header_value("Content-Type"));
                  });
    if (!server_->bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
  }

  void cut() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

 private:
  int port_;
  std::string upstreamOrigin_, upstreamPath_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

const std::string kFailed = "[OAuth] token refresh 失敗（";

class ProgramDuringAnOutage : public test::ProgramWithDevStack {
 protected:
  ProgramDuringAnOutage() : ProgramWithDevStack("app-renewal-outage") {}

  void SetUp() override {
    ProgramWithDevStack::SetUp();
    test::coreApplication();
  }
};

TEST_F(ProgramDuringAnOutage, StaysSignedInAcrossFailedRenewalsAndRenewsAsSoonAsTheNetworkIsBack) {
  stack_ = std::make_unique<test::DevStack>(std::vector<std::string>{"--access-token-ttl", "20"});
  ASSERT_TRUE(stack_->ready()) << stack_->failure();
  ASSERT_TRUE(stack_->signInToKeyring());
  LibsecretStore secrets;
  KeychainHelper keychain(secrets);
  const auto access = keychain.accessToken();
  const auto refresh = keychain.refreshToken();
  ASSERT_TRUE(access && refresh);

  const auto stackInfo = nlohmann::json::parse(std::ifstream(stack_->appInfoFile()));
  ProviderLink link(stackInfo.at("KEYCLOAK_ISSUER").get<std::string>());
  test::NetworkManagerStandIn network(test::NetworkManagerStandIn::kDisconnected);
  ASSERT_TRUE(network.ready()) << network.failure();
  const auto info = dir_ / "info.json";
  std::ofstream(info) << nlohmann::json{{"KEYCLOAK_ISSUER", link.issuer()},
                                        {"MCP_SERVER_URL", stackInfo.at("MCP_SERVER_URL")}}
                             .dump();

  program_ = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{env("WISTMOOR_BIN_DIR") + "/WistmoorAuth"},
      std::vector<std::string>{"WISTMOOR_AUTH_INFO=" + info.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                               "DBUS_SYSTEM_BUS_ADDRESS=" + network.address(), "QT_QPA_PLATFORM=offscreen"});
  auto& program = *program_;
  // The loop runs while waiting: the program asks the stand-in at launch.
  ASSERT_TRUE(spinUntil([&] { return count(program.unreadStdout(), kFailed) >= 2; }, 90s))
      << program.unreadStdout() << program.stderrText();
  const std::string out = program.unreadStdout();
  EXPECT_NE(out.find("），15 秒後重試"), std::string::npos) << out;
  EXPECT_NE(out.find("），30 秒後重試"), std::string::npos) << out;
  EXPECT_EQ(out.find(*refresh), std::string::npos) << "a token reached the log";
  EXPECT_EQ(keychain.accessToken(), access);
  EXPECT_EQ(keychain.refreshToken(), refresh);

  // The provider is back, and the desktop says so: the renewal follows at
  // once, which the program's line for it shows (the next retry would come
  // 30 seconds after the last failure, without that line).
  ASSERT_TRUE(link.restore());
  network.setState(test::NetworkManagerStandIn::kConnectedGlobal);
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto now = keychain.accessToken();
        return now && now != access;
      },
      60s))
      << program.unreadStdout();
  EXPECT_NE(program.unreadStdout().find("[OAuth] the network is back: renewing now"), std::string::npos)
      << program.unreadStdout();
  EXPECT_TRUE(keychain.refreshToken().has_value());
  EXPECT_FALSE(JWTHelper::isTokenExpired(keychain));
  EXPECT_EQ(program.stderrText().find("no network status"), std::string::npos) << program.stderrText();
}

}  // namespace
}  // namespace wistmoor
