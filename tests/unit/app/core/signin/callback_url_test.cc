// The texts of a sign-in: the authorization URL, the callback URL and the
// form bodies sent to the token endpoint.
#include <gtest/gtest.h>

#include "app/core/signin/callback_url.h"
#include "app/core/signin/oauth_manager.h"
#include "app/core/shared/url_encoding.h"

namespace wistmoor {
namespace {

// The scope's space becomes %20 rather than a plus, while the colon and slashes of the redirect
// URI stay unescaped. The state comes last, after the six items.
TEST(AuthorizationUrl, SixItemsInOrderThenTheStateWithScopeSpaceAsPercent20) {
  auto url = OAuthManager::authorizationUrl(
      "https://auth.zornik.com/realms/wistmoor/protocol/openid-connect/auth",
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "s7Q_x-1");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://auth.zornik.com/realms/wistmoor/protocol/openid-connect/auth"
            "?client_id=wistmoor-mcp"
            "&redirect_uri=wistmoor-auth://callback"
            "&response_type=code"
            "&scope=openid%20offline_access"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256"
            "&state=s7Q_x-1");
}

// The endpoint is taken apart as a URL, not just extended with text. In the first case "?x=1#f"
// loses "x=1", the items take its place, and "#f" moves behind them.
TEST(AuthorizationUrl, EndpointFromIssuerKeepsDoubleSlashReplacesQueryAndKeepsFragment) {
  const std::string items =
      "?client_id=wistmoor-mcp&redirect_uri=wistmoor-auth://callback&response_type=code"
      "&scope=openid%20offline_access&code_challenge=c&code_challenge_method=S256&state=s";
  struct Case {
    const char* name;
    std::string endpoint;
    std::string url;
  } cases[] = {
      {"double slash kept, query replaced, fragment kept",
       "http://127.0.0.1:8080/realms/w//protocol/openid-connect/auth?x=1#f",
       "http://127.0.0.1:8080/realms/w//protocol/openid-connect/auth" + items + "#f"},
      // An issuer with a query or a fragment swallows the appended path.
      {"issuer with a query", "https://idp/realms/w?x=1/protocol/openid-connect/auth",
       "https://idp/realms/w" + items},
      {"issuer with a fragment", "https://idp/realms/w#f/protocol/openid-connect/auth",
       "https://idp/realms/w" + items + "#f/protocol/openid-connect/auth"},
      {"question mark inside the fragment", "https://idp/realms/w#f?x=1/protocol/openid-connect/auth",
       "https://idp/realms/w" + items + "#f?x=1/protocol/openid-connect/auth"},
      {"empty fragment", "https://idp/auth#", "https://idp/auth" + items + "#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is optional, so an endpoint that gives no URL also fails this comparison.
    EXPECT_EQ(OAuthManager::authorizationUrl(c.endpoint, "c", "s"), c.url);
  }
}

// No scheme, a space in the host, and an empty text: the caller gets an empty optional, not a
// half-built URL.
TEST(AuthorizationUrl, NothingForAnEndpointThatIsNotAUrl) {
  EXPECT_FALSE(OAuthManager::authorizationUrl("/protocol/openid-connect/auth", "c", "s"));
  EXPECT_FALSE(OAuthManager::authorizationUrl("https://bad host/protocol/openid-connect/auth", "c", "s"));
  EXPECT_FALSE(OAuthManager::authorizationUrl("", "c", "s"));
}

// The first item named exactly "code" decides, even when it has no value: "?code&code=late" gives
// nothing instead of moving on to "late". Escapes are decoded, but a plus is kept, unlike in form
// decoding.
TEST(CallbackCode, Table) {
  struct Case {
    const char* name;
    const char* url;
    // Two kinds of emptiness are kept apart: "code=" gives an empty string, while "code" without
    // an equals sign, or no such item, gives nullopt.
    std::optional<std::string> code;
  } cases[] = {
      {"code only", "wistmoor-auth://callback?code=abc", "abc"},
      {"state and code", "wistmoor-auth://callback?state=s1&code=abc", "abc"},
      {"first of two codes", "wistmoor-auth://callback?code=first&code=second", "first"},
      {"empty code", "wistmoor-auth://callback?code=", ""},
      {"code without =", "wistmoor-auth://callback?code", std::nullopt},
      {"code without = before a later code", "wistmoor-auth://callback?code&code=late", std::nullopt},
      {"error only", "wistmoor-auth://callback?error=access_denied&error_description=no", std::nullopt},
      {"no query", "wistmoor-auth://callback", std::nullopt},
      {"name must match exactly", "wistmoor-auth://callback?Code=a&codes=b", std::nullopt},
      {"percent-decoded", "wistmoor-auth://callback?code=a%2Bb%20c%26d", "a+b c&d"},
      {"plus stays plus", "wistmoor-auth://callback?code=a+b", "a+b"},
      {"bad percent escape", "wistmoor-auth://callback?code=a%zz", std::nullopt},
      {"fragment is not query", "wistmoor-auth://callback#code=abc", std::nullopt},
      {"session state kept apart", "wistmoor-auth://callback?session_state=x&code=c.d.e", "c.d.e"},
      {"not a URL", "callback code=abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callbackCode(c.url), c.code);
  }
}

// As with the code, the first "state" item decides, so a correct one after a wrong one does not
// help. The comparison is for the whole value and is case-sensitive: a missing or an extra last
// character fails. A bad escape makes the value match nothing.
TEST(CallbackState, MatchesOnlyTheFirstStateItemExactly) {
  struct Case {
    const char* url;
    bool matches;
  } cases[] = {
      {"wistmoor-auth://callback?code=c&state=Ab-_9", true},
      {"wistmoor-auth://callback?state=Ab-_9&error=access_denied", true},
      {"wistmoor-auth://callback?state=Ab%2D_9", true},  // compared decoded
      {"wistmoor-auth://callback?code=c", false},
      {"wistmoor-auth://callback?code=c&state", false},
      {"wistmoor-auth://callback?code=c&state=", false},
      {"wistmoor-auth://callback?state=Ab-_", false},
      {"wistmoor-auth://callback?state=Ab-_9x", false},
      {"wistmoor-auth://callback?state=ab-_9", false},
      {"wistmoor-auth://callback?state=x&state=Ab-_9", false},
      {"wistmoor-auth://callback?State=Ab-_9", false},
      {"wistmoor-auth://callback#state=Ab-_9", false},
      {"wistmoor-auth://callback?state=Ab-_9%zz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(callbackStateMatches(c.url, "Ab-_9"), c.matches);
  }
  // No pending state: nothing matches, not even an empty one.
  EXPECT_FALSE(callbackStateMatches("wistmoor-auth://callback?state=", ""));
}

// Accepted are the exact lower-case scheme and the host "callback", with no user or port and a
// path that is empty or "/". A query is not needed, but raw spaces, line breaks and malformed
// escapes in it are refused.
TEST(CallbackUrl, WellFormedTable) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"wistmoor-auth://callback?code=abc&state=x", true},
      {"wistmoor-auth://callback/?code=abc", true},
      {"wistmoor-auth://callback?error=access_denied", true},
      {"wistmoor-auth://callback", true},
      {"wistmoor-auth://callbackx?code=abc", false},
      {"wistmoor-auth://callback.evil?code=abc", false},
      {"wistmoor-auth://user@callback?code=abc", false},
      {"wistmoor-auth://callback:99?code=abc", false},
      {"wistmoor-auth://callback/other?code=abc", false},
      {"wistmoor-auth://other?code=abc", false},
      {"https://callback?code=abc", false},
      {"WISTMOOR-AUTH://callback?code=abc", false},
      {"wistmoor-auth://callback?code=a b", false},
      {"wistmoor-auth://callback?code=a\nb", false},
      {"wistmoor-auth://callback?code=%zz", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Names the URL in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isWellFormedCallbackUrl(c.url), c.accepted);
  }
  // Length is limited too. The text before the padding has 30 characters, so these URLs are 8030
  // and 8230 long, and the limit lies somewhere between.
  EXPECT_TRUE(isWellFormedCallbackUrl("wistmoor-auth://callback?code=" + std::string(8000, 'a')));
  EXPECT_FALSE(isWellFormedCallbackUrl("wistmoor-auth://callback?code=" + std::string(8200, 'a')));
}

// The bodies are compared as whole strings, so the order of the fields and the choice of escaped
// characters are both fixed here. The redirect URI is written as in the authorization URL.
TEST(TokenForms, ExchangeAndRefreshBodiesByteForByte) {
  EXPECT_EQ(OAuthManager::exchangeBody("3f2a.91c0.77de", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "grant_type=authorization_code&client_id=wistmoor-mcp&code=3f2a.91c0.77de"
            "&redirect_uri=wistmoor-auth://callback"
            "&code_verifier=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // An empty code keeps its field, as "code=", instead of dropping it from the form.
  EXPECT_EQ(OAuthManager::exchangeBody("", "v"),
            "grant_type=authorization_code&client_id=wistmoor-mcp&code="
            "&redirect_uri=wistmoor-auth://callback&code_verifier=v");
  EXPECT_EQ(OAuthManager::refreshBody("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.sig-_"),
            "grant_type=refresh_token&client_id=wistmoor-mcp"
            "&refresh_token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.sig-_");
}

// The characters with a meaning in a form are escaped: "&" becomes %26, "=" %3D, "+" %2B and "%"
// %25. The colon and slashes pass unchanged, since they cannot end a field. The real redirect_uri
// field then follows as usual.
TEST(TokenForms, ACodeCannotAddFieldsToTheForm) {
  // A callback can carry any decoded text; it must stay one field's value.
  EXPECT_EQ(OAuthManager::exchangeBody("a&redirect_uri=https://evil+x%", "v"),
            "grant_type=authorization_code&client_id=wistmoor-mcp"
            "&code=a%26redirect_uri%3Dhttps://evil%2Bx%25"
            "&redirect_uri=wistmoor-auth://callback&code_verifier=v");
}

}  // namespace
}  // namespace wistmoor
