/*
 * Draws a sign-in's random verifier and hashes it into the challenge; each encodes 32 bytes, so
 * both come out as 43 base64url characters.
 */
#include "app/core/signin/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/base64.h"

namespace wistmoor {

Result<std::string> generateCodeVerifier() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"the secure random source failed"};
  return encodeBase64Url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string codeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's encoded characters, not the 32 random bytes behind them.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return encodeBase64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace wistmoor
