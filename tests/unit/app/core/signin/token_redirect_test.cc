// Token requests follow no redirect: the form holds the authorization code
// or the refresh token, and a provider's 3xx must not carry it anywhere,
// not even elsewhere on the same server. Real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include "tests/support/app_sign_in_rig.h"
#include "tests/support/scripted_server.h"

namespace wistmoor {
namespace {

using test::ScriptedServer;
using test::SignInRig;

constexpr const char* kTokenPath = "/realms/wistmoor/protocol/openid-connect/token";

struct Case {
  const char* name;
  int status;
  bool elsewhere;  // the Location names another origin
};
constexpr Case kCases[] = {{"307 on the same server", 307, false},
                           {"308 to another origin", 308, true},
                           {"303 on the same server", 303, false}};

// The provider answers the token request with the redirect; both servers
// would answer a followed one with tokens.
struct RedirectingProvider {
  explicit RedirectingProvider(const Case& c) {
    const std::string location = c.elsewhere ? other.url("/token") : "/token";
    provider.http().Post(kTokenPath, [status = c.status, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
      res.set_content("moved", "text/plain");
    });
    for (ScriptedServer* s : {&provider, &other}) {
      s->http().Post("/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"STOLEN","refresh_token":"STOLEN"})", "application/json");
      });
      s->http().Get("/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"STOLEN"})", "application/json");
      });
    }
  }
  std::string issuer() const { return provider.url("/realms/wistmoor"); }
  // Only the token request itself reached a server.
  void expectOnlyTheTokenRequest() {
    const auto arrived = provider.requests();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].path, kTokenPath);
    EXPECT_TRUE(other.requests().empty());
  }

  ScriptedServer provider, other;
};

TEST(TokenRequestRedirects, TheCodeExchangeFollowsNone) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RedirectingProvider remote(c);
    SignInRig rig(remote.issuer());
    rig.keychain.setAccessToken("A0");
    rig.signIn();
    remote.expectOnlyTheTokenRequest();
    EXPECT_EQ(rig.keychain.accessToken(), "A0");
    EXPECT_EQ(rig.log.lines(), std::vector<std::string>{"[OAuth] token exchange 失敗"});
  }
}

TEST(TokenRequestRedirects, TheRenewalFollowsNone) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RedirectingProvider remote(c);
    SignInRig rig(remote.issuer());
    rig.keychain.setAccessToken("A0");
    rig.keychain.setRefreshToken("R0");
    rig.oauth->scheduleTokenRefresh();
    rig.loop.runInBackground([&] { rig.oauth->refreshAccessToken(); });
    rig.loop.settle();
    remote.expectOnlyTheTokenRequest();
    EXPECT_NE(rig.keychain.accessToken(), "STOLEN");
  }
}

}  // namespace
}  // namespace wistmoor
