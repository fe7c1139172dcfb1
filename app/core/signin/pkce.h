// The PKCE proof of a sign-in (RFC 7636, method S256).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace wistmoor {

// 32 bytes from the system's secure random source, base64url without pad
// characters: always 43 characters.
Result<std::string> generateCodeVerifier();

// base64url(SHA-256(verifier)) without pad characters.
std::string codeChallenge(std::string_view verifier);

}  // namespace wistmoor
