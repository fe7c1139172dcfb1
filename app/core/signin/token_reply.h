// What the provider's token endpoint answered: new tokens, a refusal of the
// grant, or a fault of the moment that says nothing about the grant.
//
// A sign-in's code exchange takes any reply with an "access_token" string
// and treats everything else as a failed sign-in. A renewal is stricter
// about what it throws away: the stored refresh token is deleted only when
// the provider has plainly refused it, never because the provider (or
// something in front of it) was down, overloaded or redirecting.
#pragma once

#include <optional>
#include <string>

namespace wistmoor {

struct TokenReply {
  std::string accessToken;
  // Only a string counts; anything else reads as absent.
  std::optional<std::string> refreshToken;
};

// A JSON object with an "access_token" string, whatever the status.
std::optional<TokenReply> readTokenReply(const std::string& body);

struct RenewalReply {
  enum class Kind {
    Renewed,   // the body holds new tokens, whatever the status
    Rejected,  // the grant was refused: sign out
    Retry,     // the provider could not answer now: keep the tokens
  };
  Kind kind;
  TokenReply tokens;   // Renewed only
  std::string reason;  // Retry only: why, for the log line
};

// Without an "access_token" string, only a 4xx other than 429 (the
// provider's word on the grant) or a 2xx (it answered, but with no token)
// is a refusal. A 429, any 5xx, a 3xx (token requests follow no redirect)
// and a 1xx or a status outside 100 to 599 are retried: none of them is
// the provider's verdict on the refresh token.
RenewalReply classifyRenewalReply(long status, const std::string& body);

}  // namespace wistmoor
