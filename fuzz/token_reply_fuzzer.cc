// Token endpoint replies: any bytes as the body, under a status taken from
// the input. New tokens exactly when the body is a JSON object with an
// "access_token" string; otherwise a refusal only for a 2xx with a JSON
// object or a 400 or 401 with a JSON error object, so no odd status or body
// can delete a refresh token.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/signin/token_reply.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using wistmoor::RenewalReply;
  if (size < 2) return 0;
  // Two bytes of status cover 0 to 65535: every class and the odd ones.
  const long status = data[0] | (data[1] << 8);
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const auto tokens = wistmoor::readTokenReply(body);
  const RenewalReply reply = wistmoor::classifyRenewalReply(status, "application/json", body);
  FUZZ_CHECK((reply.kind == RenewalReply::Kind::Renewed) == tokens.has_value());
  if (tokens) {
    FUZZ_CHECK(reply.tokens.accessToken == tokens->accessToken);
    FUZZ_CHECK(reply.tokens.refreshToken == tokens->refreshToken);
    const auto json = nlohmann::json::parse(body, nullptr, false);
    FUZZ_CHECK(json.is_object() && json["access_token"].get<std::string>() == tokens->accessToken);
  } else {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    const bool object = !json.is_discarded() && json.is_object();
    const bool errorReply = object && json.contains("error") && json["error"].is_string();
    const bool refusal = (status / 100 == 2 && object) || ((status == 400 || status == 401) && errorReply);
    FUZZ_CHECK((reply.kind == RenewalReply::Kind::Rejected) == refusal);
    if (!refusal) FUZZ_CHECK(reply.reason == "HTTP " + std::to_string(status) + ", Content-Type application/json");
  }
  return 0;
}
