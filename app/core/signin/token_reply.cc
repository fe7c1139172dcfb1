/*
 * Sorts token endpoint replies by body first: tokens found there win, and the status is consulted
 * only without them, to tell a refusal from a retry. Malformed JSON parses to a discarded value,
 * not an exception.
 */
#include "app/core/signin/token_reply.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace wistmoor {

std::optional<TokenReply> readTokenReply(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto access = json.find("access_token");
  if (access == json.end() || !access->is_string()) return std::nullopt;
  TokenReply reply{access->get<std::string>(), std::nullopt};
  auto refresh = json.find("refresh_token");
  if (refresh != json.end() && refresh->is_string()) reply.refreshToken = refresh->get<std::string>();
  return reply;
}

RenewalReply classifyRenewalReply(long status, const std::optional<std::string>& contentType,
                                  const std::string& body) {
  if (auto tokens = readTokenReply(body)) return {RenewalReply::Kind::Renewed, std::move(*tokens), {}};
  const auto json = nlohmann::json::parse(body, nullptr, false);
  const bool isObject = !json.is_discarded() && json.is_object();
  // An object is required before the lookup; otherwise this is an end iterator, which errorReply
  // never dereferences because it tests isObject first.
  const auto error = isObject ? json.find("error") : json.end();
  const bool errorReply = isObject && error != json.end() && error->is_string();
  // A 400 with {"error":"invalid_grant"} is refused, and so is a 200 with {}; a 400 with an HTML
  // page or a 503 with an error object falls through to Retry.
  const bool refused = ((status == 400 || status == 401) && errorReply) || (status >= 200 && status <= 299 && isObject);
  if (refused) return {RenewalReply::Kind::Rejected, {}, {}};
  // The content type is the peer's text: cut and escaped for the log.
  return {RenewalReply::Kind::Retry, {},
          "HTTP " + std::to_string(status) + ", " +
              (contentType ? "Content-Type " + logExcerpt(*contentType) : std::string("no Content-Type"))};
}

}  // namespace wistmoor
