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

// Without an "access_token" string, only the provider's own word on the
// grant is a refusal: a 400 or 401 whose body is a JSON object with an
// "error" string (the token endpoint's error reply), or a 2xx whose body is
// a JSON object (it answered, but with no token). Every other answer is
// retried: a 403 or 404 page from a firewall or a proxy in front of the
// provider, a 408, 421, 425 or 429, any 5xx, a 3xx (token requests follow
// no redirect), a 1xx or a status outside 100 to 599, and any body that is
// no such object. The reason names the status and the content type.
RenewalReply classifyRenewalReply(long status, const std::optional<std::string>& contentType,
                                  const std::string& body);

}  // namespace wistmoor
