/*
 * Checks the PKCE helpers against a published vector, then against 200 freshly generated
 * verifiers.
 */
#include "app/core/signin/pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace wistmoor {
namespace {

TEST(Pkce, ChallengeOfTheRfc7636Example) {
  // RFC 7636, Appendix B.
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAre43UrlSafeCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto verifier = generateCodeVerifier();
    // ASSERT leaves the test here on failure, so value() is read only from an ok result.
    ASSERT_TRUE(verifier.ok());
    const std::string& v = verifier.value();
    ASSERT_EQ(v.size(), 43u) << v;
    EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << v;
    // A 32-byte SHA-256 digest is 256 bits; at 6 bits per base64url character that rounds up to
    // 43, unpadded.
    EXPECT_EQ(codeChallenge(v).size(), 43u);
    seen.insert(v);
  }
  // The set drops duplicates, so a single repeated verifier would leave 199.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace wistmoor
