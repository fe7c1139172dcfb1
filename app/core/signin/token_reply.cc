#include "app/core/signin/token_reply.h"

#include <nlohmann/json.hpp>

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

RenewalReply classifyRenewalReply(long status, const std::string& body) {
  if (auto tokens = readTokenReply(body)) return {RenewalReply::Kind::Renewed, std::move(*tokens), {}};
  const bool refused = (status >= 400 && status <= 499 && status != 429) || (status >= 200 && status <= 299);
  if (refused) return {RenewalReply::Kind::Rejected, {}, {}};
  return {RenewalReply::Kind::Retry, {}, "HTTP " + std::to_string(status)};
}

}  // namespace wistmoor
