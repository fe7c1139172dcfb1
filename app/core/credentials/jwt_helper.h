// What the stored access token says about itself: whose it is and when it
// runs out. The signature is not checked; the result only feeds the status
// menu, and the server decides whether it accepts the token.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wistmoor {

class KeychainHelper;

struct Claims {
  std::optional<std::string> email;              // "email"
  std::optional<std::string> preferredUsername;  // "preferred_username"
  std::optional<std::string> sub;                // "sub"
  // "exp": seconds since 1970-01-01 UTC, a fraction allowed.
  std::optional<std::chrono::duration<double>> exp;
};

class JWTHelper {
 public:
  // Reads the payload (the second non-empty "."-separated piece). Nothing when
  // it is not strict base64url or not a JSON object; a claim of another JSON
  // type is simply absent.
  static std::optional<Claims> decode(std::string_view token);

  // True without a stored, decodable token with "exp", or when "exp" lies
  // strictly before now. No safety margin.
  static bool isTokenExpired(const KeychainHelper& keychain,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // The same for a token already read, so that one read serves both.
  static bool isTokenExpired(std::string_view token,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // The first present of email, preferred_username and sub (empty text
  // counts as present).
  static std::optional<std::string> displayName(const KeychainHelper& keychain);
  static std::optional<std::string> displayName(std::string_view token);
};

}  // namespace wistmoor
