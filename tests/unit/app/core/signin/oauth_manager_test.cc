/*
 * Runs OAuthManager against a scripted HTTP server, a keyring that can be made to fail and a loop
 * with a hand-moved clock. A login opens the authorization URL; the callback given to the session
 * leads to a token request in the background, whose result is stored and then reported on the main
 * thread, which is why tests settle the loop before they look. Renewal tests move the clock to a
 * tick or ask for the renewal directly, then read requests, tokens, log lines and timers. Where
 * two actions must overlap, a hook holds the server's reply.
 */
#include "app/core/signin/oauth_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/signin/pkce.h"
#include "app/core/signin/token_reply.h"
#include "app/core/shared/url_encoding.h"
#include "tests/support/app_controller_rig.h"
#include "tests/support/app_sign_in_rig.h"
#include "tests/support/free_port.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using test::SignInRig;

// Log lines are compared whole in most places, so a change of wording in the manager has to be
// made here as well.
constexpr const char* kSuccessLine = "[OAuth] 登入成功，token 已存入 Keychain";
constexpr const char* kFailureLine = "[OAuth] token exchange 失敗";
constexpr const char* kPushLine = "[Push] device token 已同步至 server";

// A URL on 127.0.0.1 where nothing listens.
std::string deadIssuer() {
  // A connection to a closed loopback port is refused at once, so an unreachable provider costs
  // the tests no time-out.
  return "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/realms/wistmoor";
}

// A form body has the syntax of a URL query, so it is put behind a made-up URL and read by the
// same parser. The first item of that name counts; a missing item and one without a value both
// give an empty string.
std::string formValue(const std::string& body, const std::string& name) {
  auto items = queryItems("x://y?" + body);
  for (const auto& item : *items)
    if (item.name == name) return item.value.value_or("");
  return {};
}

// The verifier is random, so the test takes it from the request that was sent, rebuilds the whole
// body from it, and then checks that it hashes to the challenge the browser was given.
TEST(OAuthManagerLogin, OpensTheAuthorizationUrlAndExchangesTheCodeWithItsVerifier) {
  SignInRig rig;
  rig.remote.replyToToken(200, R"({"access_token":"A1","refresh_token":"R1","expires_in":300})");
  // The rig puts the pending sign-in's state in place of "{state}", which a test cannot know
  // beforehand.
  rig.signIn("wistmoor-auth://callback?state={state}&code=the-code");

  ASSERT_EQ(rig.browser.opened.size(), 1u);
  EXPECT_EQ(rig.browser.opened[0].rfind(rig.remote.issuer() +
                                            "/protocol/openid-connect/auth?client_id=wistmoor-mcp"
                                            "&redirect_uri=wistmoor-auth://callback&response_type=code"
                                            "&scope=openid%20offline_access&code_challenge=",
                                        0),
            0u)
      << rig.browser.opened[0];
  auto items = queryItems(rig.browser.opened[0]);
  ASSERT_TRUE(items);
  // The six fixed items and the state, so the state has index 6.
  ASSERT_EQ(items->size(), 7u);
  EXPECT_EQ((*items)[5].name, "code_challenge_method");
  EXPECT_EQ((*items)[6].name, "state");

  auto requests = rig.remote.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  // The client has no secret to send; the verifier in the body is what ties this request to the
  // browser's.
  EXPECT_FALSE(requests[0].hasAuthorization);
  std::string verifier = formValue(requests[0].body, "code_verifier");
  EXPECT_EQ(requests[0].body, OAuthManager::exchangeBody("the-code", verifier));
  EXPECT_EQ(codeChallenge(verifier), rig.lastChallenge());
}

TEST(OAuthManagerLogin, EachLoginMakesANewVerifierAndTheNewestOneIsUsed) {
  SignInRig rig;
  rig.remote.replyToToken(200, R"({"access_token":"A1"})");
  rig.oauth->login();
  // No callback came for the first login, so this one replaces it.
  rig.oauth->login();
  ASSERT_EQ(rig.browser.opened.size(), 2u);
  EXPECT_NE(rig.browser.opened[0], rig.browser.opened[1]);
  EXPECT_TRUE(rig.session.deliverCallback(rig.callback("code=c&state={state}")));
  rig.loop.settle();
  auto requests = rig.remote.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The exchange must use the second login's verifier; with the first one the provider would find
  // that the challenge does not match.
  EXPECT_EQ(codeChallenge(formValue(requests[0].body, "code_verifier")), rig.lastChallenge());
  // The first sign-in ended as superseded.
  const auto lines = rig.log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[OAuth] auth session error: superseded by a newer sign-in");
}

// Follows one sign-in through its effects. The tokens are stored first, since the push
// registration needs the new access token for its header; the success line and the notification
// come after that registration.
TEST(OAuthManagerLogin, SuccessStoresTokensStartsRenewalRegistersPushAndTellsTheMainThread) {
  SignInRig rig;
  // With a push token in the keyring the sign-in also registers it. ExchangeOutcomes stores none
  // and sees the success line alone.
  rig.keychain.setPushToken("00ff");
  rig.remote.replyToToken(200, R"({"access_token":"A1","refresh_token":"R1"})");
  rig.signIn();

  EXPECT_EQ(rig.keychain.accessToken(), "A1");
  EXPECT_EQ(rig.keychain.refreshToken(), "R1");
  EXPECT_TRUE(rig.oauth->hasRefreshTimer());
  // The loop's own count agrees with the manager: the renewal timer is the one timer left, and the
  // session's time limit is gone.
  EXPECT_EQ(rig.loop.activeTimers(), 1);

  auto push = rig.remote.pushRequests();
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].method, "POST");
  EXPECT_EQ(push[0].authorization, "Bearer A1");

  EXPECT_EQ(rig.stateChanges(), std::vector<bool>{true});
  ASSERT_EQ(rig.notifier.added.size(), 1u);
  EXPECT_EQ(rig.notifier.added[0].identifier, "login-success");
  EXPECT_EQ(rig.notifier.added[0].title, "Wistmoor");
  EXPECT_EQ(rig.notifier.added[0].body, "登入成功！MCP 已準備就緒。");
  EXPECT_EQ(rig.notifier.addedOnMain, std::vector<bool>{true});
  // The push line stands first because the registration is finished before the sign-in is
  // reported.
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{kPushLine, kSuccessLine}));
}

// Two promises fix the order between threads: one tells the test that the push request has
// arrived, the other lets its reply go. Without them the test could look before the request was
// even sent and pass for the wrong reason.
TEST(OAuthManagerLogin, StateChangeWaitsForThePushRegistrationToFinish) {
  SignInRig rig;
  rig.keychain.setPushToken("00ff");
  rig.remote.replyToToken(200, R"({"access_token":"A1"})");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  // Blocks the server's reply, and with it the background task that waits for it, until the test
  // releases it.
  rig.remote.beforePushReply = [&] {
    arrived.set_value();
    released.wait();
  };

  rig.oauth->login();
  rig.session.deliverCallback(rig.callback("code=c&state={state}"));
  arrived.get_future().wait();
  rig.loop.runPosted();  // the main thread runs while the push request hangs
  // The tokens are already fetched at this point, yet nobody is told until the registration is
  // over.
  EXPECT_TRUE(rig.stateChanges().empty());
  EXPECT_TRUE(rig.notifier.added.empty());
  // Must come before settle, as the background task cannot finish while its request is held.
  release.set_value();
  rig.loop.settle();
  EXPECT_EQ(rig.stateChanges(), std::vector<bool>{true});
}

// Success depends on a string "access_token" in a JSON object, not on the status: a 400 that
// carries one still signs in. A successful exchange replaces the earlier sign-in's tokens as a
// pair, so without a new refresh token the old one is removed. A failed exchange leaves both as
// they were.
TEST(OAuthManagerLogin, ExchangeOutcomes) {
  struct Case {
    const char* name;
    int status;
    const char* body;  // nullptr: the provider cannot be reached
    bool succeeds;
    std::optional<std::string> refreshAfter;
  } cases[] = {
      {"both tokens", 200, R"({"access_token":"A1","refresh_token":"R1"})", true, "R1"},
      {"no refresh token removes the old one", 200, R"({"access_token":"A1"})", true, std::nullopt},
      {"refresh token not a string", 200, R"({"access_token":"A1","refresh_token":5})", true, std::nullopt},
      {"error status with an access token", 400, R"({"access_token":"A1","refresh_token":"R1"})", true, "R1"},
      {"provider error", 400, R"({"error":"invalid_grant","error_description":"Code not valid"})", false, "R0"},
      {"access token not a string", 200, R"({"access_token":42})", false, "R0"},
      {"access token null", 200, R"({"access_token":null})", false, "R0"},
      {"body not JSON", 200, "<html>bad gateway</html>", false, "R0"},
      {"body a JSON array", 200, R"([{"access_token":"A1"}])", false, "R0"},
      {"empty body", 502, "", false, "R0"},
      {"unreachable", 0, nullptr, false, "R0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no issuer given, the rig uses its scripted server; the unreachable case gets a dead one
    // instead.
    SignInRig rig(c.body ? std::nullopt : std::optional<std::string>(deadIssuer()));
    // Tokens of an earlier sign-in, so the assertions can tell "left alone" from "removed".
    rig.keychain.setAccessToken("A0");
    rig.keychain.setRefreshToken("R0");
    if (c.body) rig.remote.replyToToken(c.status, c.body);
    rig.signIn();

    EXPECT_EQ(rig.keychain.accessToken(), c.succeeds ? "A1" : "A0");
    EXPECT_EQ(rig.keychain.refreshToken(), c.refreshAfter);
    EXPECT_EQ(rig.oauth->hasRefreshTimer(), c.succeeds);
    EXPECT_EQ(rig.stateChanges().size(), c.succeeds ? 1u : 0u);
    EXPECT_EQ(rig.notifier.added.size(), c.succeeds ? 1u : 0u);
    // One line in either case, whatever the reason for the failure was.
    EXPECT_EQ(rig.log.lines(), std::vector<std::string>{c.succeeds ? kSuccessLine : kFailureLine});
  }
}

// These carry the right state and pass that check, but have no code to redeem, so the sign-in
// stops without a request or a log line. An empty code is another matter and is sent, as
// EmptyCodeIsExchanged shows.
TEST(OAuthManagerLogin, CallbacksWithoutAUsableCodeDoNothing) {
  const char* callbacks[] = {
      "wistmoor-auth://callback?code&state={state}",
      "wistmoor-auth://callback?state={state}",
  };
  for (const char* url : callbacks) {
    SCOPED_TRACE(url);
    SignInRig rig;
    rig.signIn(url);
    EXPECT_TRUE(rig.remote.tokenRequests().empty());
    EXPECT_TRUE(rig.log.lines().empty());
    EXPECT_TRUE(rig.stateChanges().empty());
  }
}

// The callback scheme is open to every page and program: a callback that
// does not carry the pending sign-in's state neither uses the verifier nor
// ends the sign-in, and the genuine callback after it still signs in.
TEST(OAuthManagerLogin, CallbacksWithoutThePendingStateChangeNothing) {
  // The line that a refused callback leaves. When the URL has an "error" item, its decoded value
  // is added in parentheses, with control characters written as \x and two hex digits and other
  // text, Chinese included, kept as it is.
  const std::string ignored = "[OAuth] callback ignored: its state does not match the pending sign-in";
  struct Case {
    const char* query;  // "{state}" is the pending sign-in's
    std::string line;
  } cases[] = {
      {"code=ATTACKER&state=whatever", ignored},
      {"code=ATTACKER", ignored},
      {"error=access_denied", ignored + " (error=access_denied)"},
      {"error=access_denied&state=", ignored + " (error=access_denied)"},
      {"code=ATTACKER&state={state}x", ignored},
      {"code=ATTACKER&state", ignored},
      // The first "state" decides, as the first "code" does.
      {"state=whatever&code=ATTACKER&state={state}", ignored},
      // A peer's text reaches the line escaped: no line end, no forged line.
      {"error=x%0A%5BOAuth%5D%20%E7%99%BB%E5%85%A5%E6%88%90%E5%8A%9F%1B%5B2J",
       ignored + " (error=x\\x0A[OAuth] 登入成功\\x1B[2J)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SignInRig rig;
    rig.remote.replyToToken(200, R"({"access_token":"A1","refresh_token":"R1"})");
    rig.oauth->login();
    // The session's screen asks the manager about the state, so a refusal shows up as false here
    // and the sign-in goes on waiting.
    EXPECT_FALSE(rig.session.deliverCallback(rig.callback(c.query)));
    rig.loop.settle();
    EXPECT_TRUE(rig.session.isPending());
    EXPECT_TRUE(rig.remote.tokenRequests().empty());
    EXPECT_EQ(rig.log.lines(), std::vector<std::string>{c.line});

    // The same sign-in, without another login: its verifier and state must have survived the
    // refused callback.
    EXPECT_TRUE(rig.session.deliverCallback(rig.callback("code=genuine&state={state}")));
    rig.loop.settle();
    auto requests = rig.remote.tokenRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(formValue(requests[0].body, "code"), "genuine");
    EXPECT_EQ(rig.keychain.accessToken(), "A1");
    EXPECT_EQ(rig.stateChanges().size(), 1u);
  }
}

TEST(OAuthManagerLogin, ProviderErrorWithTheStateEndsTheSignInWithOneLine) {
  SignInRig rig;
  rig.oauth->login();
  // Kept now, because the same state is sent once more after the sign-in has ended.
  const std::string state = rig.lastState();
  // The URL has both an error and a code. The error wins: the sign-in ends and the code is not
  // redeemed.
  EXPECT_TRUE(rig.session.deliverCallback(rig.callback("error=access_denied%07&state={state}&code=c")));
  rig.loop.settle();
  EXPECT_FALSE(rig.session.isPending());
  EXPECT_EQ(rig.log.lines(), std::vector<std::string>{
                                 "[OAuth] auth session error: the provider answered error=access_denied\\x07"});
  // The state is spent: the same callback again, now with a code, is refused.
  rig.oauth->handleCallback("wistmoor-auth://callback?code=c&state=" + state);
  rig.loop.settle();
  // handleCallback was called directly, past the session, so this shows that the manager itself no
  // longer accepts the state.
  EXPECT_TRUE(rig.remote.tokenRequests().empty());
  EXPECT_TRUE(rig.stateChanges().empty());
}

// A callback with the pending state that names its issuer in "iss" (as
// Keycloak does): the code is redeemed only when that is, exactly, the
// issuer the sign-in went to; otherwise the sign-in ends with one line and
// the next one works.
TEST(OAuthManagerLogin, ACallbackNamingAnotherIssuerIsNotRedeemed) {
  struct Case {
    const char* name;
    // A function rather than a text, since the issuer contains the port the rig's server got.
    std::function<std::string(const std::string& issuer)> iss;  // the item's value as sent
    bool redeemed;
  } cases[] = {
      {"the issuer, percent-encoded", [](const std::string& issuer) { return encodeQueryComponent(issuer); }, true},
      {"the issuer as it is", [](const std::string& issuer) { return issuer; }, true},
      {"another issuer", [](const std::string&) { return std::string("https%3A%2F%2Fidp.attacker.example%2Frealms%2Fwistmoor"); },
       false},
      {"with a slash added", [](const std::string& issuer) { return encodeQueryComponent(issuer + "/"); }, false},
      {"in another case", [](const std::string& issuer) { return encodeQueryComponent("HTTP" + issuer.substr(4)); },
       false},
      {"empty", [](const std::string&) { return std::string(); }, false},
  };
  for (const Case& c : cases) {
    // The value is decoded before it is compared, so the encoded and the plain form both match.
    // After that nothing is normalised: an added slash, "HTTP" for "http" or an empty value counts
    // as another issuer.
    SCOPED_TRACE(c.name);
    SignInRig rig;
    rig.remote.replyToToken(200, R"({"access_token":"A1","refresh_token":"R1"})");
    const std::string issuer = rig.oauth->keycloakIssuer();
    rig.oauth->login();
    // True even for a wrong issuer: the state matches, so the callback is taken and uses up the
    // sign-in. A wrong state, in contrast, leaves it pending.
    EXPECT_TRUE(rig.session.deliverCallback(rig.callback("code=the-code&state={state}&iss=" + c.iss(issuer))));
    rig.loop.settle();
    EXPECT_FALSE(rig.session.isPending());
    if (c.redeemed) {
      EXPECT_EQ(rig.remote.tokenRequests().size(), 1u);
      EXPECT_EQ(rig.keychain.accessToken(), "A1");
      EXPECT_EQ(rig.log.lines(), std::vector<std::string>{kSuccessLine});
      continue;
    }
    EXPECT_TRUE(rig.remote.tokenRequests().empty());
    EXPECT_EQ(rig.keychain.accessToken(), std::nullopt);
    EXPECT_TRUE(rig.stateChanges().empty());
    const auto lines = rig.log.lines();
    // The line names the issuer that was expected, so the log is enough to see what differed.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[OAuth] auth session error: the callback's iss ")) << lines[0];
    EXPECT_NE(lines[0].find("is not the issuer this sign-in started with (" + issuer + ")"), std::string::npos)
        << lines[0];

    // The state is spent; a new sign-in goes through.
    rig.signIn();
    EXPECT_EQ(rig.keychain.accessToken(), "A1");
  }
}

// The issuer is read when the sign-in starts: settings changed while the
// browser is open change neither where the code goes nor which "iss" counts.
TEST(OAuthManagerLogin, TheIssuerIsFixedWhenTheSignInStarts) {
  for (bool nameTheNewIssuer : {false, true}) {
    SCOPED_TRACE(nameTheNewIssuer);
    SignInRig rig;
    rig.remote.replyToToken(200, R"({"access_token":"A1","refresh_token":"R1"})");
    const std::string issuer = rig.oauth->keycloakIssuer();
    rig.oauth->login();
    // The file is rewritten after login, with the browser already open, to point at a provider
    // that cannot be reached.
    const std::string moved = deadIssuer();
    std::ofstream(rig.infoPath) << nlohmann::json{{"KEYCLOAK_ISSUER", moved}, {"MCP_SERVER_URL", rig.remote.baseUrl()}}
                                       .dump();
    // Makes sure the manager does see the new setting; otherwise the test could pass just because
    // the file had not been read.
    ASSERT_EQ(rig.oauth->keycloakIssuer(), moved);
    const std::string iss = encodeQueryComponent(nameTheNewIssuer ? moved : issuer);
    rig.session.deliverCallback(rig.callback("code=the-code&state={state}&iss=" + iss));
    rig.loop.settle();
    // Naming the old issuer sends the code to the scripted server, although the settings now point
    // elsewhere. Naming the new one sends nothing.
    EXPECT_EQ(rig.remote.tokenRequests().size(), nameTheNewIssuer ? 0u : 1u);
    EXPECT_EQ(rig.keychain.accessToken(), nameTheNewIssuer ? std::nullopt : std::optional<std::string>("A1"));
  }
}

TEST(OAuthManagerLogin, EveryLoginSendsANewUnguessableState) {
  SignInRig rig;
  rig.oauth->login();
  const std::string first = rig.lastState();
  rig.oauth->login();
  const std::string second = rig.lastState();
  for (const std::string& state : {first, second}) {
    // Base64url carries 6 bits a character: 42 characters hold 252 bits, and a 43rd the last 4,
    // with no padding.
    EXPECT_EQ(state.size(), 43u) << state;  // 256 random bits, base64url
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << state;
  }
  EXPECT_NE(first, second);
  // The superseded sign-in's state no longer counts.
  EXPECT_FALSE(rig.session.deliverCallback("wistmoor-auth://callback?code=c&state=" + first));
  // Refusing the old state must not end the second sign-in.
  EXPECT_TRUE(rig.session.isPending());
}

TEST(OAuthManagerLogin, EmptyCodeIsExchanged) {
  SignInRig rig;
  rig.remote.replyToToken(400, R"({"error":"invalid_grant"})");
  rig.signIn("wistmoor-auth://callback?code=&state={state}");
  auto requests = rig.remote.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The field is sent empty, and the provider is left to judge it.
  EXPECT_NE(requests[0].body.find("&code=&redirect_uri="), std::string::npos) << requests[0].body;
}

TEST(OAuthManagerLogin, CallbackWithoutAVerifierDoesNothing) {
  SignInRig rig;
  // No login came first, so there is no verifier to redeem the code with, and not even a
  // background task is started.
  rig.oauth->handleCallback("wistmoor-auth://callback?code=c");
  rig.loop.settle();
  EXPECT_EQ(rig.loop.backgroundTasksStarted(), 0);
  EXPECT_TRUE(rig.log.lines().empty());
}

TEST(OAuthManagerLogin, BrowserFailureIsLoggedAndNothingElseHappens) {
  SignInRig rig;
  // The completion then runs with an error during login itself, and the manager turns it into one
  // log line.
  rig.browser.opens = false;
  rig.oauth->login();
  rig.loop.settle();
  EXPECT_EQ(rig.log.lines(),
            std::vector<std::string>{"[OAuth] auth session error: the web browser could not be opened"});
  EXPECT_TRUE(rig.stateChanges().empty());
}

// The authorization URL cannot be built from this issuer, so the sign-in fails before the browser
// is asked to open anything.
TEST(OAuthManagerLogin, IssuerThatIsNotAUrlStartsNoSignIn) {
  SignInRig rig("not a url");
  rig.oauth->login();
  EXPECT_TRUE(rig.browser.opened.empty());
  ASSERT_EQ(rig.log.lines().size(), 1u);
  // rfind with position 0 can match just at the start, so this checks the prefix.
  EXPECT_EQ(rig.log.lines()[0].rfind("[OAuth] auth session error: ", 0), 0u);
}

// The issuer contains a copy of the success line between line breaks. Written unescaped, it would
// stand in the log as a line of its own.
TEST(OAuthManagerLogin, IssuerWithLineBreaksIsReportedOnOneLine) {
  SignInRig rig("https://idp.example\n[OAuth] 登入成功，token 已存入 Keychain\r\n/realms/w");
  rig.oauth->login();
  EXPECT_TRUE(rig.browser.opened.empty());
  ASSERT_EQ(rig.log.lines().size(), 1u);
  std::string line = rig.log.lines()[0];
  EXPECT_EQ(line.rfind("[OAuth] auth session error: ", 0), 0u) << line;
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  // The text stays readable: the line feed is shown as \x0A and the rest follows on the same line.
  EXPECT_NE(line.find("https://idp.example\\x0A[OAuth]"), std::string::npos) << line;
}

// The issuer is joined to the path as it stands. Its own slash and the one that begins the path
// both remain.
TEST(OAuthManagerLogin, IssuerEndingInSlashGivesDoubleSlashEndpoints) {
  SignInRig rig("https://idp.example/realms/w/");
  EXPECT_EQ(rig.oauth->authorizationEndpoint(), "https://idp.example/realms/w//protocol/openid-connect/auth");
  EXPECT_EQ(rig.oauth->tokenEndpoint(), "https://idp.example/realms/w//protocol/openid-connect/token");
}

TEST(OAuthManagerRefresh, OneTimerAfterTwoSchedulesTickingEvery240Seconds) {
  SignInRig rig;
  rig.keychain.setRefreshToken("R0");
  rig.remote.replyToToken(200, R"({"access_token":"A1"})");
  rig.oauth->scheduleTokenRefresh();
  // Replaces the first timer. With two, each tick would send two requests.
  rig.oauth->scheduleTokenRefresh();
  EXPECT_EQ(rig.loop.activeTimers(), 1);

  // The interval is 240 s and repeats: no request at 239 s, one at 240 s, the second at 480 s.
  rig.loop.advance(239s);
  EXPECT_EQ(rig.remote.tokenRequests().size(), 0u);
  rig.loop.advance(1s);
  EXPECT_EQ(rig.remote.tokenRequests().size(), 1u);
  rig.loop.advance(240s);
  EXPECT_EQ(rig.remote.tokenRequests().size(), 2u);
  EXPECT_EQ(rig.keychain.accessToken(), "A1");
}

TEST(OAuthManagerRefresh, NoTickAfterLogout) {
  SignInRig rig;
  rig.keychain.setRefreshToken("R0");
  rig.oauth->scheduleTokenRefresh();
  rig.oauth->logout();
  // On the main thread logout stops the timer directly, so the loop need not run first.
  EXPECT_EQ(rig.loop.activeTimers(), 0);
  EXPECT_FALSE(rig.oauth->hasRefreshTimer());
  // Long enough for four ticks of a timer left behind.
  rig.loop.advance(1000s);
  EXPECT_TRUE(rig.remote.tokenRequests().empty());
}

// Callers on several threads race to start and stop the one timer. Eight threads with 50 calls
// each must leave a single timer; then schedules race with logouts, where either may come last.
TEST(OAuthManagerRefresh, SchedulesAndLogoutsFromManyThreadsLeaveAConsistentTimer) {
  SignInRig rig;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] {
    for (int j = 0; j < 50; ++j) rig.oauth->scheduleTokenRefresh();
  });
  for (auto& t : threads) t.join();
  rig.loop.runPosted();  // the timer is placed on the main thread
  EXPECT_EQ(rig.loop.activeTimers(), 1);

  threads.clear();
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] {
    for (int j = 0; j < 50; ++j) rig.oauth->scheduleTokenRefresh();
  });
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] {
    for (int j = 0; j < 50; ++j) rig.oauth->logout();
  });
  for (auto& t : threads) t.join();
  rig.loop.runPosted();
  // Which call came last is open, so what is checked is that the manager's answer and the loop's
  // count agree.
  EXPECT_EQ(rig.loop.activeTimers(), rig.oauth->hasRefreshTimer() ? 1 : 0);
  // A last logout from the main thread makes the end state definite.
  rig.oauth->logout();
  EXPECT_EQ(rig.loop.activeTimers(), 0);
  EXPECT_EQ(rig.loop.timerCallsOffMain(), 0);
}

// The line for a failed renewal that will be retried; the seconds are the wait until the next try.
// The full-width brackets and comma are part of the text, and other tests search for them.
std::string retryLine(const std::string& reason, int seconds) {
  return "[OAuth] token refresh 失敗（" + reason + "），" + std::to_string(seconds) + " 秒後重試";
}

// A refusal of the grant signs out; a reply that is no verdict on the grant
// keeps both tokens, signs nobody out and is retried after 15 seconds.
TEST(OAuthManagerRefresh, RenewalOutcomes) {
  // Renewed logs nothing and tells nobody. SignedOut stops the timer and posts one state change.
  // Kept leaves the timer running, marks the renewal as owed and writes a retry line.
  enum Outcome { Renewed, SignedOut, Kept };
  const char* json = "application/json";
  const char* html = "text/html; charset=utf-8";
  const char* text = "text/plain";
  const char* page = "<html><body><h1>Access denied</h1></body></html>";
  struct Case {
    const char* name;
    int status;
    const char* body;  // nullptr: the provider cannot be reached
    const char* contentType;
    Outcome outcome;
    // Unlike an exchange, a renewal whose reply has no usable refresh token keeps the old one,
    // since the provider may go on accepting it.
    std::optional<std::string> accessAfter, refreshAfter;
  } cases[] = {
      {"both tokens", 200, R"({"access_token":"A1","refresh_token":"R1"})", json, Renewed, "A1", "R1"},
      {"no refresh token keeps the old one", 200, R"({"access_token":"A1"})", json, Renewed, "A1", "R0"},
      {"refresh token not a string", 200, R"({"access_token":"A1","refresh_token":false})", json, Renewed, "A1",
       "R0"},
      {"error status with an access token", 401, R"({"access_token":"A1"})", json, Renewed, "A1", "R0"},
      {"unavailable with an access token", 503, R"({"access_token":"A1"})", json, Renewed, "A1", "R0"},
      // The provider's refusals: signed out.
      {"rejected refresh token", 400, R"({"error":"invalid_grant","error_description":"Token is not active"})",
       json, SignedOut, std::nullopt, std::nullopt},
      {"invalid request", 400, R"({"error":"invalid_request"})", json, SignedOut, std::nullopt, std::nullopt},
      {"unauthorized client", 401, R"({"error":"unauthorized_client"})", json, SignedOut, std::nullopt,
       std::nullopt},
      {"error object under another content type", 400, R"({"error":"invalid_grant"})", text, SignedOut,
       std::nullopt, std::nullopt},
      {"200 without an access token", 200, R"({"token_type":"Bearer"})", json, SignedOut, std::nullopt,
       std::nullopt},
      {"access token not a string", 200, R"({"access_token":["A1"]})", json, SignedOut, std::nullopt, std::nullopt},
      // Answers that are no refusal of the grant: both tokens kept.
      {"a firewall's 403 page", 403, page, html, Kept, "A0", "R0"},
      {"a CDN's 404 page", 404, "Not Found", text, Kept, "A0", "R0"},
      {"404 with an error object", 404, R"({"error":"not_found"})", json, Kept, "A0", "R0"},
      {"403 with an error object", 403, R"({"error":"access_denied"})", json, Kept, "A0", "R0"},
      {"request time-out", 408, "", text, Kept, "A0", "R0"},
      {"misdirected request", 421, page, html, Kept, "A0", "R0"},
      {"too early", 425, "", text, Kept, "A0", "R0"},
      {"400 page from a proxy", 400, page, html, Kept, "A0", "R0"},
      {"401 page from a proxy", 401, page, html, Kept, "A0", "R0"},
      {"400 whose error is no string", 400, R"({"error":{"code":"invalid_grant"}})", json, Kept, "A0", "R0"},
      {"400 with a JSON array", 400, R"(["invalid_grant"])", json, Kept, "A0", "R0"},
      {"a captive portal's 200 page", 200, page, html, Kept, "A0", "R0"},
      {"maintenance page", 503, "Service Unavailable", text, Kept, "A0", "R0"},
      {"gateway error, empty body", 502, "", text, Kept, "A0", "R0"},
      {"too many requests", 429, R"({"error":"slow_down"})", json, Kept, "A0", "R0"},
      {"redirect", 302, "", text, Kept, "A0", "R0"},
      {"unreachable", 0, nullptr, nullptr, Kept, "A0", "R0"},
  };
  // A string access token renews at any status. Without it, a 400 or 401 signs out when its body
  // is an object with a string "error", whatever the content type, and so does a 200 with a JSON
  // object. Other answers leave the question open: a 400 page from a proxy says nothing about the
  // grant.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRig rig(c.body ? std::nullopt : std::optional<std::string>(deadIssuer()));
    rig.keychain.setAccessToken("A0");
    rig.keychain.setRefreshToken("R0");
    if (c.body) rig.remote.replyToToken(c.status, c.body, c.contentType);
    // Started first, so that a sign-out can be seen to remove the timer and a failure to keep it.
    rig.oauth->scheduleTokenRefresh();
    rig.loop.runInBackground([&] { rig.oauth->refreshAccessToken(); });
    // Waits for the renewal and runs what it posted to the main thread, such as the state change.
    rig.loop.settle();

    EXPECT_EQ(rig.keychain.accessToken(), c.accessAfter);
    EXPECT_EQ(rig.keychain.refreshToken(), c.refreshAfter);
    EXPECT_EQ(rig.oauth->hasRefreshTimer(), c.outcome != SignedOut);
    EXPECT_EQ(rig.oauth->isRenewalOwed(), c.outcome == Kept);
    EXPECT_EQ(rig.stateChanges(), c.outcome == SignedOut ? std::vector<bool>{true} : std::vector<bool>{});
    const auto lines = rig.log.lines();
    if (c.outcome != Kept) {
      EXPECT_TRUE(lines.empty());
    } else if (c.body) {
      // The reason is the status and the content type, which together tell a proxy's page from a
      // provider's answer.
      EXPECT_EQ(lines, std::vector<std::string>{retryLine(
                           "HTTP " + std::to_string(c.status) + ", Content-Type " + c.contentType, 15)});
    } else {
      // Here the reason is the transport's own error text, so the check covers the two ends of the
      // line and that the refresh token is not in it.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("[OAuth] token refresh 失敗（")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("），15 秒後重試")) << lines[0];
      EXPECT_EQ(lines[0].find("R0"), std::string::npos) << lines[0];
    }
    // The unreachable case has no scripted reply and sends its request to a dead port, so the
    // server has nothing to compare.
    if (c.body) {
      auto requests = rig.remote.tokenRequests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, "grant_type=refresh_token&client_id=wistmoor-mcp&refresh_token=R0");
      EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    }
  }
}

// Statuses a scripted server cannot send, and a reply without a content
// type: without a token, only the two plain refusals sign out.
TEST(OAuthManagerRefresh, OddStatusesWithoutATokenAreRetried) {
  using Kind = RenewalReply::Kind;
  const std::pair<long, Kind> cases[] = {
      {100, Kind::Retry}, {101, Kind::Retry}, {199, Kind::Retry}, {204, Kind::Rejected}, {299, Kind::Rejected},
      {304, Kind::Retry}, {308, Kind::Retry}, {402, Kind::Retry}, {418, Kind::Retry}, {499, Kind::Retry},
      {599, Kind::Retry}, {600, Kind::Retry}, {999, Kind::Retry}, {0, Kind::Retry},
  };
  for (const auto& [status, kind] : cases) {
    SCOPED_TRACE(status);
    // The statuses go straight to the classifier, once with an error object and once with a token.
    // With the error, 204 and 299 count as rejected like other 2xx replies; with the token, even
    // status 0 and 999 renew.
    EXPECT_EQ(classifyRenewalReply(status, "application/json", R"({"error":"x"})").kind, kind);
    EXPECT_EQ(classifyRenewalReply(status, "application/json", R"({"access_token":"A1"})").kind, Kind::Renewed);
  }
  // A missing content type is named as such in the reason instead of being left blank.
  const RenewalReply bare = classifyRenewalReply(403, std::nullopt, "");
  EXPECT_EQ(bare.kind, Kind::Retry);
  EXPECT_EQ(bare.reason, "HTTP 403, no Content-Type");
  // The peer's text reaches the log on one line.
  EXPECT_EQ(classifyRenewalReply(403, "text/html\x1b[2J", "").reason.find('\x1b'), std::string::npos);
}

// Replaces the whole settings file, which is why the server URL is written again. The stream is a
// temporary and closes at the end of the statement, so the file is complete when this returns, and
// the manager's next read finds the new issuer.
void writeIssuer(SignInRig& rig, const std::string& issuer) {
  std::ofstream(rig.infoPath) << nlohmann::json{{"KEYCLOAK_ISSUER", issuer}, {"MCP_SERVER_URL", rig.remote.baseUrl()}}
                                     .dump();
}

// The provider stays out of reach across several renewals: the retries back
// off, nothing is lost, and the first one after it is back renews.
TEST(OAuthManagerBackOff, AnUnreachableProviderIsRetriedWithGrowingWaitsUntilItAnswers) {
  SignInRig rig;
  writeIssuer(rig, deadIssuer());
  rig.keychain.setAccessToken("A0");
  rig.keychain.setRefreshToken("R0");
  rig.remote.replyToToken(200, R"({"access_token":"A1","refresh_token":"R1"})");
  rig.oauth->scheduleTokenRefresh();

  // Collects the announced waits, one per failure line. The number follows the last "），": from
  // "），15 秒後重試" stoi reads 15 and stops at the space. The line about recovery does not match and
  // is skipped.
  auto failures = [&] {
    std::vector<int> waits;
    for (const auto& line : rig.log.lines()) {
      auto at = line.rfind("），");
      if (line.starts_with("[OAuth] token refresh 失敗") && at != std::string::npos)
        waits.push_back(std::stoi(line.substr(at + std::string("），").size())));
    }
    return waits;
  };
  // The regular tick fails and announces a retry after 15 s.
  rig.loop.advance(240s);
  EXPECT_EQ(failures(), std::vector<int>{15});
  rig.loop.advance(14s);
  EXPECT_EQ(failures().size(), 1u);
  // The retry comes exactly 15 s after the failure, and its own failure doubles the wait.
  rig.loop.advance(1s);
  EXPECT_EQ(failures(), (std::vector<int>{15, 30}));
  // Five more failures, after 30, 60, 120, 240 and 240 s. The waits double up to the regular
  // interval and stay there: 15, 30, 60, 120, 240, 240, 240.
  rig.loop.advance(30s + 60s + 120s + 240s + 240s);
  EXPECT_EQ(failures(), (std::vector<int>{15, 30, 60, 120, 240, 240, 240}));
  // The retry takes the place of the regular tick; a second timer beside it would send extra
  // requests.
  EXPECT_EQ(rig.loop.activeTimers(), 1);
  EXPECT_EQ(rig.keychain.accessToken(), "A0");
  EXPECT_EQ(rig.keychain.refreshToken(), "R0");
  EXPECT_TRUE(rig.stateChanges().empty());
  EXPECT_TRUE(rig.oauth->isRenewalOwed());

  writeIssuer(rig, rig.remote.issuer());
  // The last failure came at the end of the previous step, so a full wait of 240 s is ahead. The
  // corrected setting alone does not bring it forward.
  rig.loop.advance(239s);
  EXPECT_TRUE(rig.remote.tokenRequests().empty());
  rig.loop.advance(1s);
  ASSERT_EQ(rig.remote.tokenRequests().size(), 1u);
  // The refresh token from before the outage is still the one sent.
  EXPECT_EQ(rig.remote.tokenRequests()[0].body, "grant_type=refresh_token&client_id=wistmoor-mcp&refresh_token=R0");
  EXPECT_EQ(rig.keychain.accessToken(), "A1");
  EXPECT_EQ(rig.keychain.refreshToken(), "R1");
  EXPECT_FALSE(rig.oauth->isRenewalOwed());
  EXPECT_EQ(rig.log.lines().back(), "[OAuth] token refresh 成功，已恢復");

  // Back on the regular interval from the renewal that succeeded.
  rig.loop.advance(239s);
  EXPECT_EQ(rig.remote.tokenRequests().size(), 1u);
  rig.loop.advance(1s);
  EXPECT_EQ(rig.remote.tokenRequests().size(), 2u);
  EXPECT_EQ(rig.loop.activeTimers(), 1);
}

// The keyring stalls when a renewal is due. The read's failure is not a
// missing refresh token: the renewal is owed, retried on the back-off, and
// at once when a read (the health check's) answers again.
TEST(OAuthManagerBackOff, AKeyringThatDoesNotAnswerOwesTheRenewal) {
  SignInRig rig;
  rig.keychain.setAccessToken("A0");
  rig.keychain.setRefreshToken("R0");
  rig.remote.replyToToken(200, R"({"access_token":"A1"})");
  rig.oauth->scheduleTokenRefresh();
  // Makes reads from the keyring fail, as a keyring that does not answer would.
  rig.store.failFind = true;
  rig.loop.advance(240s + 15s);
  // Must be undone before the checks below, which read the tokens from the same keyring.
  rig.store.failFind = false;

  EXPECT_TRUE(rig.remote.tokenRequests().empty());
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{retryLine("keyring: find refused", 15),
                                                        retryLine("keyring: find refused", 30)}));
  EXPECT_TRUE(rig.oauth->isRenewalOwed());
  EXPECT_EQ(rig.keychain.refreshToken(), "R0");
  EXPECT_TRUE(rig.stateChanges().empty());

  rig.oauth->renewIfDue("A0");  // not a JWT: only the owed renewal makes it due
  // The clock does not move here: the renewal runs because a read has succeeded, well before the
  // 30 s wait is over.
  rig.loop.settle();
  EXPECT_EQ(rig.remote.tokenRequests().size(), 1u);
  EXPECT_EQ(rig.keychain.accessToken(), "A1");
  EXPECT_FALSE(rig.oauth->isRenewalOwed());
}

// After a back-off on a stalled keyring, whether the renewal recovers on its
// retry or at once when the check's read answers, the provider sees one
// grant per 240 s tick: one refresh timer, only ever started and stopped on
// the main thread.
TEST(OAuthManagerBackOff, AfterABackOffEachTickCostsTheProviderOneGrant) {
  // The first pass recovers through the retry timer, the second through renewIfDue. Both have to
  // put the regular timer back without leaving the retry behind.
  for (bool recoverOnRead : {false, true}) {
    SCOPED_TRACE(recoverOnRead ? "recovered by a read" : "recovered by the retry");
    SignInRig rig;
    rig.keychain.setAccessToken("A0");
    rig.keychain.setRefreshToken("R0");
    rig.remote.replyToToken(200, R"({"access_token":"A1"})");
    rig.oauth->scheduleTokenRefresh();
    rig.store.failFind = true;
    rig.loop.advance(240s + 15s);  // the tick, then the first retry: both meet the stalled keyring
    rig.store.failFind = false;
    if (recoverOnRead) {
      rig.oauth->renewIfDue("A0");
      rig.loop.settle();
    } else {
      // The wait announced by the second failure.
      rig.loop.advance(30s);
    }
    // One grant so far, the successful one; the two attempts before it failed at the keyring and
    // sent nothing.
    ASSERT_EQ(rig.remote.tokenRequests().size(), 1u);
    ASSERT_FALSE(rig.oauth->isRenewalOwed());
    EXPECT_EQ(rig.log.lines().back(), "[OAuth] token refresh 成功，已恢復");

    for (int tick = 1; tick <= 4; ++tick) {
      rig.loop.advance(240s);
      // A retry timer left beside the regular one would show as a second request within a tick.
      EXPECT_EQ(rig.remote.tokenRequests().size(), 1u + tick) << "tick " << tick;
      EXPECT_EQ(rig.loop.activeTimers(), 1) << "tick " << tick;
    }
    EXPECT_EQ(rig.loop.timerCallsOffMain(), 0);
    EXPECT_TRUE(rig.stateChanges().empty());
  }
}

// A check that finds the token about to expire renews it just before the
// tick: the tick sends nothing, whether the timer's replacement is placed
// before it comes or only after, and the next tick comes a full interval
// after that renewal.
TEST(OAuthManagerRefresh, ARenewalJustBeforeATickSparesTheTicksGrant) {
  for (const bool placedFirst : {true, false}) {
    SCOPED_TRACE(placedFirst ? "replacement placed before the tick" : "tick before the replacement is placed");
    SignInRig rig;
    rig.keychain.setAccessToken("A0");
    rig.keychain.setRefreshToken("R0");
    rig.remote.replyToToken(200, R"({"access_token":"A1"})");
    rig.oauth->scheduleTokenRefresh();
    rig.loop.advance(240s - 10ms);
    // A token with 30 s left is within the last minute of its life, so it is due for renewal.
    rig.oauth->renewIfDue(test::makeAccessToken("me@example.com", 30s), std::chrono::system_clock::now());
    rig.loop.waitForBackground();  // renewed; its step to the main thread waits
    ASSERT_EQ(rig.remote.tokenRequests().size(), 1u);
    // The first pass replaces the timer before the old one can fire. In the second pass the old
    // timer fires while the replacement still waits, and the tick itself has to notice that a
    // renewal has just been made.
    if (placedFirst) rig.loop.runPosted();
    rig.loop.advance(1s);
    EXPECT_EQ(rig.remote.tokenRequests().size(), 1u) << "the tick sent nothing";
    // Now 239 s after the renewal. The old timer's rhythm plays no part any more.
    rig.loop.advance(238s);  // short of 240 s after the renewal
    EXPECT_EQ(rig.remote.tokenRequests().size(), 1u);
    // On this clock the replacement started when its step ran, within the
    // second after the renewal.
    rig.loop.advance(2s);
    // 241 s after the renewal. The replacement started between 0 and 1 s after it, so its first
    // tick lies between 240 and 241 s and has come in both passes.
    EXPECT_EQ(rig.remote.tokenRequests().size(), 2u) << "a tick a full interval after the renewal";
    rig.loop.advance(240s);
    EXPECT_EQ(rig.remote.tokenRequests().size(), 3u);
    EXPECT_EQ(rig.loop.activeTimers(), 1);
    EXPECT_EQ(rig.loop.timerCallsOffMain(), 0);
  }
}

// Lets a test say when the network is back. It keeps one callback, so a later registration
// replaces the earlier one, and runs it directly on the caller's thread.
class ReportedNetwork final : public NetworkReachability {
 public:
  void whenReachableAgain(std::function<void()> back) override { back_ = std::move(back); }
  void reachableAgain() {
    // Empty until someone has registered; calling an empty std::function would throw.
    if (back_) back_();
  }

 private:
  std::function<void()> back_;
};

TEST(OAuthManagerBackOff, TheNetworkComingBackRetriesAnOwedRenewalAtOnce) {
  SignInRig rig;
  ReportedNetwork network;
  rig.oauth->watchNetwork(network);
  rig.keychain.setAccessToken("A0");
  rig.keychain.setRefreshToken("R0");
  rig.oauth->scheduleTokenRefresh();

  // Nothing owed: the news sends nothing.
  network.reachableAgain();
  rig.loop.settle();
  EXPECT_TRUE(rig.remote.tokenRequests().empty());

  rig.remote.replyToToken(503, "down for maintenance");
  // The regular tick meets the 503 and leaves the renewal owed, with a retry due in 15 s.
  rig.loop.advance(240s);
  ASSERT_TRUE(rig.oauth->isRenewalOwed());
  rig.remote.replyToToken(200, R"({"access_token":"A1"})");
  network.reachableAgain();
  rig.loop.settle();
  // The failed tick and the immediate retry. The clock stood still in between, so the second
  // request is not the back-off's.
  EXPECT_EQ(rig.remote.tokenRequests().size(), 2u);
  EXPECT_EQ(rig.keychain.accessToken(), "A1");
  EXPECT_FALSE(rig.oauth->isRenewalOwed());
  // replyToToken was given no content type for the 503, and application/json is what it sends
  // then. The news of the network is logged before the renewal it causes.
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{retryLine("HTTP 503, Content-Type application/json", 15),
                                                        "[OAuth] the network is back: renewing now",
                                                        "[OAuth] token refresh 成功，已恢復"}));
}

// A sign-out or a new sign-in while a renewal is owed: no retry of the old
// sign-in is left behind.
TEST(OAuthManagerBackOff, ASignOutOrNewSignInEndsTheBackOff) {
  for (bool signInAgain : {false, true}) {
    SCOPED_TRACE(signInAgain ? "new sign-in" : "sign-out");
    SignInRig rig;
    rig.keychain.setAccessToken("A0");
    rig.keychain.setRefreshToken("R0");
    // An empty 503 says nothing about the grant, so the tick below leaves a renewal owed instead
    // of signing out.
    rig.remote.replyToToken(503, "");
    rig.oauth->scheduleTokenRefresh();
    rig.loop.advance(240s);
    ASSERT_TRUE(rig.oauth->isRenewalOwed());

    if (signInAgain) {
      rig.remote.replyToToken(200, R"({"access_token":"B1","refresh_token":"S1"})");
      rig.signIn();
    } else {
      rig.oauth->logout();
      rig.loop.settle();
    }
    EXPECT_FALSE(rig.oauth->isRenewalOwed());
    EXPECT_EQ(rig.loop.activeTimers(), signInAgain ? 1 : 0);
    // The count differs between the passes, as the new sign-in has sent its exchange, so later
    // requests are measured from here.
    const auto sent = rig.remote.tokenRequests().size();
    rig.loop.advance(239s);  // past every back-off wait but the last
    EXPECT_EQ(rig.remote.tokenRequests().size(), sent);
    // 240 s after the sign-in its own first tick comes; after the sign-out nothing does.
    rig.loop.advance(1s);
    EXPECT_EQ(rig.remote.tokenRequests().size(), sent + (signInAgain ? 1 : 0));
  }
}

// Nothing can be sent to an endpoint that is no URL: retrying every 15
// seconds would only read the keyring.
TEST(OAuthManagerBackOff, AnEndpointThatStopsBeingAUrlEndsTheRetries) {
  SignInRig rig;
  rig.keychain.setAccessToken("A0");
  rig.keychain.setRefreshToken("R0");
  rig.remote.replyToToken(503, "");
  rig.oauth->scheduleTokenRefresh();
  rig.loop.advance(240s);
  ASSERT_TRUE(rig.oauth->isRenewalOwed());
  writeIssuer(rig, "not a url");
  // The 15 s retry runs, finds no URL to send to, and gives up the back-off instead of announcing
  // a longer wait.
  rig.loop.advance(15s);
  EXPECT_FALSE(rig.oauth->isRenewalOwed());
  // Counts tasks rather than requests: a retry that just reads the keyring sends nothing and would
  // go unseen by the server.
  const int ran = rig.loop.backgroundTasksStarted();
  rig.loop.advance(239s);
  EXPECT_EQ(rig.loop.backgroundTasksStarted(), ran);
  rig.loop.advance(1s);
  // The regular tick goes on, so the manager looks at the settings again every 240 s. The request
  // count stays at the one that got the 503.
  EXPECT_EQ(rig.loop.backgroundTasksStarted(), ran + 1);
  EXPECT_EQ(rig.remote.tokenRequests().size(), 1u);
  EXPECT_EQ(rig.keychain.refreshToken(), "R0");
  EXPECT_TRUE(rig.stateChanges().empty());
}

// At launch the first health check may renew a token close to its expiry
// before the refresh timer is started; when that renewal fails, starting
// the timer keeps its back-off instead of putting the retry 240 s away. With
// no renewal before it, the timer starts as usual.
TEST(OAuthManagerBackOff, StartingTheTimerAtLaunchKeepsTheBackOffOfAFailedRenewal) {
  for (bool failedFirst : {true, false}) {
    SCOPED_TRACE(failedFirst ? "a renewal failed first" : "nothing before");
    SignInRig rig;
    // Nothing answers there, so both the early renewal and the later tries fail.
    writeIssuer(rig, deadIssuer());
    rig.keychain.setRefreshToken("R0");
    if (failedFirst) {
      // The timer has not been started yet, which is the order of events at launch when the token
      // is nearly expired.
      rig.oauth->renewIfDue(test::makeAccessToken("me@example.com", 30s), std::chrono::system_clock::now());
      rig.loop.settle();
      ASSERT_TRUE(rig.oauth->isRenewalOwed());
    }
    rig.oauth->scheduleTokenRefreshIfNone();
    // A second call must not add a timer or reset the one there.
    rig.oauth->scheduleTokenRefreshIfNone();
    EXPECT_EQ(rig.loop.activeTimers(), 1);
    EXPECT_EQ(rig.oauth->isRenewalOwed(), failedFirst);
    // After a failure the retry is due now and fails as well: two failure lines, the last
    // announcing 30 s. With nothing before, the first tick is still 225 s away.
    rig.loop.advance(15s);
    const std::string retried = "[OAuth] token refresh 失敗（";
    const std::vector<std::string> lines = rig.log.lines();
    auto failures =
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(retried); });
    if (failedFirst) {
      EXPECT_EQ(failures, 2);
      EXPECT_TRUE(rig.log.lines().back().ends_with("），30 秒後重試")) << rig.log.lines().back();
    } else {
      EXPECT_EQ(failures, 0);
      // 15 s and 225 s make the full interval, so the regular tick runs and fails for the first
      // time, with the first wait of 15 s.
      rig.loop.advance(225s);
      EXPECT_TRUE(rig.log.lines().back().ends_with("），15 秒後重試")) << rig.log.lines().back();
    }
  }
}

// The limit is about a minute before the expiry, as the cases at 59 and 61 s show. A token whose
// expiry cannot be read is not treated as due, since a look at it would otherwise cost a grant
// every time.
TEST(OAuthManagerBackOff, ATokenCloseToItsExpiryIsRenewedWhenLookedAt) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> validFor;  // nullopt: a token without "exp"
    bool renews;
  } cases[] = {
      {"expires in 30 s", 30s, true},
      {"expired", -30s, true},
      {"expires in 59 s", 59s, true},
      {"expires in 61 s", 61s, false},
      {"expires in an hour", 1h, false},
      {"no exp", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRig rig;
    rig.keychain.setRefreshToken("R0");
    rig.remote.replyToToken(200, R"({"access_token":"A1"})");
    const auto now = std::chrono::system_clock::now();
    // The text "opaque" is not a JWT, so there is no "exp" to read from it.
    rig.oauth->renewIfDue(c.validFor ? test::makeAccessToken("me@example.com", *c.validFor) : "opaque", now);
    rig.loop.settle();
    EXPECT_EQ(rig.remote.tokenRequests().size(), c.renews ? 1u : 0u);
  }
}

// The keyring answers that there is no refresh token. That is a definite answer, so no renewal is
// owed, unlike after a failed read.
TEST(OAuthManagerRefresh, WithoutARefreshTokenNothingIsSentAndNobodySignedOut) {
  SignInRig rig;
  rig.keychain.setAccessToken("A0");
  rig.oauth->refreshAccessToken();
  rig.loop.settle();
  EXPECT_TRUE(rig.remote.tokenRequests().empty());
  EXPECT_EQ(rig.keychain.accessToken(), "A0");
  EXPECT_TRUE(rig.stateChanges().empty());
  EXPECT_FALSE(rig.oauth->isRenewalOwed());
  EXPECT_TRUE(rig.log.lines().empty());
}

// Holds every renewal at the scripted token endpoint until released; the
// code exchange of a sign-in goes through.
class HeldRenewals {
 public:
  // The hook captures the shared state and not this object, so the server may still call it after
  // this object is gone.
  explicit HeldRenewals(test::ScriptedRemote& remote) : state_(std::make_shared<State>()) {
    remote.beforeTokenReply = [state = state_](const std::string& body) {
      // A code exchange has another grant type and returns here without waiting, so a sign-in can
      // finish while a renewal is held.
      if (body.find("grant_type=refresh_token") == std::string::npos) return;
      std::unique_lock lock(state->mutex);
      ++state->arrived;
      state->changed.notify_all();
      // wait gives up the mutex while it sleeps, which lets release set the flag. The predicate
      // guards against spurious wake-ups and against a release that came first.
      state->changed.wait(lock, [&] { return state->released; });
    };
  }
  // Releases on every way out. A test that stops at a failed ASSERT would otherwise leave the
  // server's thread waiting while the rig, declared earlier and destroyed later, is taken down.
  ~HeldRenewals() { release(); }

  bool waitForArrival() {
    std::unique_lock lock(state_->mutex);
    // Bounded, so a renewal that does not arrive fails the test instead of hanging it.
    return state_->changed.wait_for(lock, 10s, [&] { return state_->arrived > 0; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    // Stays set: renewals that come later pass straight through.
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// Polls in real time for up to 1000 times 10 ms, about 10 s, and asks once more at the end. For
// use while a renewal is held, when settling the loop would wait for that renewal.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The user signs out, or signs in anew (perhaps as someone else), while a
// renewal of the earlier sign-in waits for the provider; then the provider
// answers it with new tokens or with a refusal. Either way the renewal
// belongs to a sign-in that has ended: it stores nothing, signs nobody out
// and posts nothing.
TEST(OAuthManagerRenewalRace, ARenewalOfAnEndedSignInChangesNothing) {
  enum class Meanwhile { SignOut, SignIn };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    int status;
    const char* body;
  } cases[] = {
      {"sign-out, renewal answered", Meanwhile::SignOut, 200, R"({"access_token":"A2","refresh_token":"R2"})"},
      {"sign-out, renewal refused", Meanwhile::SignOut, 400, R"({"error":"invalid_grant"})"},
      {"new sign-in, renewal answered", Meanwhile::SignIn, 200, R"({"access_token":"A2","refresh_token":"R2"})"},
      {"new sign-in, renewal refused", Meanwhile::SignIn, 400, R"({"error":"invalid_grant"})"},
      {"sign-out, provider unavailable", Meanwhile::SignOut, 503, "Service Unavailable"},
      {"new sign-in, provider unavailable", Meanwhile::SignIn, 503, "Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRig rig;
    rig.remote.replyToToken(200, R"({"access_token":"A1","refresh_token":"R1"})");
    // Ends with A1 and R1 stored and the first of the two state changes expected at the end.
    rig.signIn();
    HeldRenewals held(rig.remote);
    rig.loop.runInBackground([&] { rig.oauth->refreshAccessToken(); });
    // The renewal must have left with the first sign-in's refresh token before that sign-in is
    // ended; otherwise there would be no overlap to test.
    ASSERT_TRUE(held.waitForArrival());

    if (c.meanwhile == Meanwhile::SignOut) {
      rig.oauth->logout();
    } else {
      // The tokens for the second sign-in's exchange, which the hook lets through.
      rig.remote.replyToToken(200, R"({"access_token":"B1","refresh_token":"S1"})");
      rig.oauth->login();
      rig.session.deliverCallback(rig.callback("code=second&state={state}"));
      // The new tokens are in place, but the held renewal still runs in the background, so this
      // polls instead of settling the loop.
      ASSERT_TRUE(waitFor([&] { return rig.keychain.refreshToken() == "S1"; }));
    }
    // Set before the release, so that the held renewal is answered with this case's reply.
    rig.remote.replyToToken(c.status, c.body);
    held.release();
    rig.loop.settle();
    // Covers the back-off's first retries, which would come after 15 s and then 30 s more, but
    // stays short of the new sign-in's regular tick at 240 s.
    rig.loop.advance(90s);

    const bool signedIn = c.meanwhile == Meanwhile::SignIn;
    // B1 and S1 must survive both a late success, which would overwrite them, and a late refusal,
    // which would delete them.
    EXPECT_EQ(rig.keychain.accessToken(), signedIn ? std::optional<std::string>("B1") : std::nullopt);
    EXPECT_EQ(rig.keychain.refreshToken(), signedIn ? std::optional<std::string>("S1") : std::nullopt);
    EXPECT_EQ(rig.oauth->hasRefreshTimer(), signedIn);
    EXPECT_EQ(rig.loop.activeTimers(), signedIn ? 1 : 0);
    EXPECT_FALSE(rig.oauth->isRenewalOwed());
    // The first sign-in's, then the sign-out's or the second sign-in's.
    EXPECT_EQ(rig.stateChanges(), (std::vector<bool>{true, true}));
  }
}

// The timer, a 401 and a reconnect may all ask at once. A provider that
// rotates refresh tokens would revoke the grant on seeing one twice, so
// only the first asks; the others wait and then read what it stored.
TEST(OAuthManagerRenewalRace, RenewalsAskedForDuringOneWaitForItsTokens) {
  SignInRig rig;
  rig.keychain.setAccessToken("A0");
  rig.keychain.setRefreshToken("R0");
  rig.remote.replyToToken(200, R"({"access_token":"A1","refresh_token":"R1"})");
  HeldRenewals held(rig.remote);
  // Guards the list of tokens read, which four background tasks append to.
  std::mutex mutex;
  std::vector<std::optional<std::string>> read;
  auto renewAndRead = [&] {
    // Returns when the renewal already under way has ended, so the read on the next line must find
    // the new token.
    rig.oauth->refreshAccessToken();
    auto token = rig.keychain.accessToken();
    std::lock_guard lock(mutex);
    read.push_back(token);
  };
  rig.loop.runInBackground(renewAndRead);
  // The first renewal has to be at the server before the others ask, or they would not meet one in
  // progress.
  ASSERT_TRUE(held.waitForArrival());
  for (int i = 0; i < 3; ++i) rig.loop.runInBackground(renewAndRead);
  std::this_thread::sleep_for(200ms);  // time for a second request, were one sent
  held.release();
  rig.loop.settle();

  EXPECT_EQ(rig.remote.tokenRequests().size(), 1u);
  // Four readers: the one that asked and the three that waited.
  EXPECT_EQ(read, std::vector<std::optional<std::string>>(4, "A1"));
  EXPECT_EQ(rig.keychain.refreshToken(), "R1");
  // The new refresh token is kept before the new access token can be used.
  auto operations = rig.store.operations();
  std::vector<std::string> replaced;
  for (const auto& op : operations)
    if (op.starts_with("replace ")) replaced.push_back(op);
  // Storing A0 and R0 at the start can leave entries of its own, so the last two are compared. In
  // this order a stop between the two writes still leaves the rotated refresh token, without which
  // the sign-in could not be renewed.
  ASSERT_GE(replaced.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(replaced.end() - 2, replaced.end()),
            (std::vector<std::string>{"replace com.zornik.wistmoor-auth.refresh_token",
                                      "replace com.zornik.wistmoor-auth.access_token"}));

  // Once it has ended, the next renewal asks again.
  rig.remote.replyToToken(200, R"({"access_token":"A2","refresh_token":"R2"})");
  rig.oauth->refreshAccessToken();  // released for good: not held
  EXPECT_EQ(rig.remote.tokenRequests().size(), 2u);
  // The refresh token stored by the first renewal is the one used now; R0 has been spent.
  EXPECT_EQ(rig.remote.tokenRequests().back().body,
            "grant_type=refresh_token&client_id=wistmoor-mcp&refresh_token=R1");
  EXPECT_EQ(rig.keychain.accessToken(), "A2");
}

// The settings file is read anew for each renewal, so the token endpoint can
// stop being a URL between renewals (a sign-in keeps the issuer it started
// with). Then nothing is sent, nothing is written and nobody is signed out.
TEST(OAuthManagerTokenEndpoint, ThatIsNotAUrlEndsTheRenewalQuietly) {
  SignInRig rig;
  rig.keychain.setAccessToken("A0");
  rig.keychain.setRefreshToken("R0");
  rig.oauth->scheduleTokenRefresh();
  std::ofstream(rig.infoPath) << R"({"KEYCLOAK_ISSUER":"not a url","MCP_SERVER_URL":")" << rig.remote.baseUrl()
                              << R"("})";
  // One full interval, so exactly one tick comes.
  rig.loop.advance(OAuthManager::kRefreshInterval);

  EXPECT_EQ(rig.loop.backgroundTasksStarted(), 1);  // the renewal ran
  EXPECT_TRUE(rig.remote.tokenRequests().empty());
  // Unlike an unreachable provider, this leaves no retry line.
  EXPECT_TRUE(rig.log.lines().empty());
  EXPECT_TRUE(rig.stateChanges().empty());
  EXPECT_EQ(rig.keychain.accessToken(), "A0");
  EXPECT_EQ(rig.keychain.refreshToken(), "R0");
  // The timer goes on, so a later tick reads the settings anew.
  EXPECT_TRUE(rig.oauth->hasRefreshTimer());
}

TEST(OAuthManagerLogout, HandsThePushUnregistrationTheTokensBeforeDeletingThem) {
  SignInRig rig;
  rig.keychain.setAccessToken("A0");
  rig.keychain.setRefreshToken("R0");
  rig.keychain.setPushToken("0a0b");
  rig.loop.deferBackground = true;  // the unregistration starts only after logout returned
  rig.oauth->logout();
  // Both tokens are gone when logout returns, before the unregistration has run. That request
  // still needs the access token, so the task must have been given it beforehand, as "Bearer A0"
  // below confirms.
  EXPECT_EQ(rig.keychain.accessToken(), std::nullopt);
  EXPECT_EQ(rig.keychain.refreshToken(), std::nullopt);
  EXPECT_TRUE(rig.remote.pushRequests().empty());
  rig.loop.settle();

  auto push = rig.remote.pushRequests();
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].method, "DELETE");
  EXPECT_EQ(push[0].authorization, "Bearer A0");
  EXPECT_EQ(push[0].body, R"({"token":"0a0b"})");
  // The push token goes too, so it cannot be sent again by a later logout.
  EXPECT_EQ(rig.keychain.pushToken(), std::nullopt);
  EXPECT_EQ(rig.stateChanges(), std::vector<bool>{true});
}

TEST(OAuthManagerLogout, SecondLogoutDeletesNothingButPostsAgain) {
  SignInRig rig;
  rig.keychain.setAccessToken("A0");
  rig.keychain.setPushToken("0a0b");
  rig.oauth->logout();
  rig.loop.settle();
  // By now there is no access token and no push token, so there is nothing to unregister and no
  // request is made.
  rig.oauth->logout();
  rig.loop.settle();
  EXPECT_EQ(rig.remote.pushRequests().size(), 1u);
  // Each logout posts its change, even when it found nobody signed in.
  EXPECT_EQ(rig.stateChanges(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(rig.log.lines().empty());
}

}  // namespace
}  // namespace wistmoor
