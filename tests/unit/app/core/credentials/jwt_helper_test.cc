/*
 * Checks how JWTHelper reads claims from an access token, given as text or kept by a
 * KeychainHelper. A table of tokens goes through decode(), each row with the claims expected or
 * the expectation of none. The other tests share a fixture that wraps a JSON payload in a token
 * and stores it through the KeychainHelper, from which isTokenExpired() and displayName() then
 * read it. The signature is plain text such as "sig" or is absent, so the tests hold only while
 * decoding does not verify it.
 */
#include "app/core/credentials/jwt_helper.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "app/core/credentials/keychain_helper.h"
#include "tests/support/app_memory_secret_store.h"

namespace wistmoor {
namespace {

std::string piece(const std::string& json) { return encodeBase64Url(json); }
const std::string kHeader = piece(R"({"alg":"RS256","typ":"JWT"})");

// The claims are compared only when decodes is true. There {} expects a claim to be absent, while
// "" expects it to be present and empty.
struct DecodeCase {
  const char* name;
  std::string token;
  bool decodes;
  std::optional<std::string> email, preferredUsername, sub;
  std::optional<double> exp;
};

TEST(JWTHelperDecode, Table) {
  // Payloads whose base64url text has each length class modulo 4.
  const std::string mod3 = piece(R"({"sub":"abcd"})");    // 14 bytes: 19 characters
  const std::string mod2 = piece(R"({"sub":"abcdef"})");  // 16 bytes: 22 characters
  const std::string mod0 = piece(R"({"sub":"abcde"})");   // 15 bytes: 20 characters
  // The rows below rely on these lengths. Whole bytes never encode to 4n+1 characters, so that row
  // has to append an "A" to the 20 of mod0.
  ASSERT_EQ(mod3.size() % 4, 3u);
  ASSERT_EQ(mod2.size() % 4, 2u);
  ASSERT_EQ(mod0.size() % 4, 0u);
  // "~~~" and "???" encode to sextets 62 and 63: "-" and "_" in base64url.
  const std::string urlSafe = piece(R"({"sub":"~~~???"})");
  // Whether the two characters appear depends on how the bytes fall into groups of three, so this
  // makes sure the row tests them.
  ASSERT_NE(urlSafe.find('-'), std::string::npos);
  ASSERT_NE(urlSafe.find('_'), std::string::npos);
  const std::string full = piece(
      R"({"email":"mei@example.com","preferred_username":"mei","sub":"u-1","exp":1700000000})");

  // Empty pieces do not count: the payload is the second piece that is not empty, which is why a
  // leading or doubled dot still decodes. The rows with a bad character replace one of mod0's 20,
  // so the length stays valid and only the character can be the cause. A claim of the wrong type
  // reads as absent and does not fail the token.
  const DecodeCase cases[] = {
      {"full token", kHeader + "." + full + ".sig", true, "mei@example.com", "mei", "u-1", 1700000000},
      {"no signature", kHeader + "." + full, true, "mei@example.com", "mei", "u-1", 1700000000},
      {"two dots side by side", kHeader + ".." + full + ".sig", true, "mei@example.com", "mei", "u-1",
       1700000000},
      {"leading dot", "." + kHeader + "." + full, true, "mei@example.com", "mei", "u-1", 1700000000},
      {"further pieces ignored", kHeader + "." + mod0 + ".a.b.c", true, {}, {}, "abcde", {}},
      {"one piece", full, false, {}, {}, {}, {}},
      {"dots only", "...", false, {}, {}, {}, {}},
      {"empty", "", false, {}, {}, {}, {}},
      {"payload 4n", "h." + mod0 + ".s", true, {}, {}, "abcde", {}},
      {"payload 4n+2", "h." + mod2 + ".s", true, {}, {}, "abcdef", {}},
      {"payload 4n+3", "h." + mod3 + ".s", true, {}, {}, "abcd", {}},
      {"payload 4n+1", "h." + mod0 + "A.s", false, {}, {}, {}, {}},
      {"payload already padded", "h." + encodeBase64(R"({"sub":"abcdef"})") + ".s", true, {}, {}, "abcdef", {}},
      {"url-safe alphabet", "h." + urlSafe + ".s", true, {}, {}, "~~~???", {}},
      {"white space in payload", "h." + mod0.substr(0, 8) + " " + mod0.substr(9) + ".s", false, {}, {}, {}, {}},
      {"line end in payload", "h." + mod0.substr(0, 8) + "\n" + mod0.substr(9) + ".s", false, {}, {}, {}, {}},
      {"character outside alphabet", "h." + mod0.substr(0, 19) + "*.s", false, {}, {}, {}, {}},
      {"pad inside payload", "h." + mod0.substr(0, 2) + "=" + mod0.substr(3) + ".s", false, {}, {}, {}, {}},
      {"payload not JSON", "h." + piece("not json") + ".s", false, {}, {}, {}, {}},
      {"payload an array of an object", "h." + piece(R"([{"sub":"x"}])") + ".s", false, {}, {}, {}, {}},
      {"payload a string", "h." + piece(R"("sub")") + ".s", false, {}, {}, {}, {}},
      {"empty object", "h." + piece("{}") + ".s", true, {}, {}, {}, {}},
      {"claims of the wrong type", "h." + piece(R"({"email":5,"preferred_username":null,"sub":{},"exp":"1700000000"})") + ".s",
       true, {}, {}, {}, {}},
      // JSON true is no number, though some readers take it for 1.
      {"booleans", "h." + piece(R"({"email":true,"sub":false,"exp":true})") + ".s", true, {}, {}, {}, {}},
      {"fractional exp", "h." + piece(R"({"exp":1700000000.25})") + ".s", true, {}, {}, {}, 1700000000.25},
      {"empty email", "h." + piece(R"({"email":""})") + ".s", true, "", {}, {}, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = JWTHelper::decode(c.token);
    ASSERT_EQ(claims.has_value(), c.decodes);
    if (!claims) continue;
    EXPECT_EQ(claims->email, c.email);
    EXPECT_EQ(claims->preferredUsername, c.preferredUsername);
    EXPECT_EQ(claims->sub, c.sub);
    // Asserted, not expected, because the comparison below dereferences both.
    ASSERT_EQ(claims->exp.has_value(), c.exp.has_value());
    if (c.exp) {
      EXPECT_DOUBLE_EQ(claims->exp->count(), *c.exp);
    }
  }
}

class JWTHelperStored : public ::testing::Test {
 protected:
  void store(const std::optional<std::string>& payloadJson) {
    if (payloadJson)
      keychain.setAccessToken(kHeader + "." + piece(*payloadJson) + ".sig");
    else
      keychain.setAccessToken(std::nullopt);
  }

  // Declared before keychain, which is built on it: members are initialized in this order and
  // destroyed in reverse.
  test::MemorySecretStore secrets;
  KeychainHelper keychain{secrets};
  // 2023-11-14 22:13:20 UTC.
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};
};

// A token is expired only when exp lies before now, so an equal exp is still valid. Fractions
// count: rounding 1699999999.5 up to 1700000000 would make that token pass as valid. A token
// without a numeric exp is expired.
TEST_F(JWTHelperStored, IsTokenExpiredComparesExpWithoutMargin) {
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    bool expired;
  } cases[] = {
      {"no stored token", std::nullopt, true},
      {"one second ahead", R"({"exp":1700000001})", false},
      {"exactly now", R"({"exp":1700000000})", false},
      {"one second ago", R"({"exp":1699999999})", true},
      {"half a second ahead", R"({"exp":1700000000.5})", false},
      {"half a second ago", R"({"exp":1699999999.5})", true},
      {"exp as a string", R"({"exp":"1700000100"})", true},
      {"no exp", R"({"sub":"u"})", true},
      {"payload not an object", R"([1])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.payload);
    EXPECT_EQ(JWTHelper::isTokenExpired(keychain, now), c.expired);
  }
  // store() adds a header and a signature to each payload, so a token with no dots has to be set
  // directly.
  keychain.setAccessToken("not-a-token");
  EXPECT_TRUE(JWTHelper::isTokenExpired(keychain, now));
}

// The first claim present as a string wins, even an empty one; a null or a number is passed over.
TEST_F(JWTHelperStored, DisplayNamePrefersEmailThenUsernameThenSub) {
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    std::optional<std::string> displayName;
  } cases[] = {
      {"no stored token", std::nullopt, std::nullopt},
      {"all three", R"({"email":"e@x","preferred_username":"p","sub":"s"})", "e@x"},
      {"empty email counts", R"({"email":"","preferred_username":"p"})", ""},
      {"username when no email", R"({"preferred_username":"p","sub":"s"})", "p"},
      {"sub when others of wrong type", R"({"email":null,"preferred_username":7,"sub":"s"})", "s"},
      {"none of them", R"({"name":"n"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.payload);
    EXPECT_EQ(JWTHelper::displayName(keychain), c.displayName);
  }
}

}  // namespace
}  // namespace wistmoor
