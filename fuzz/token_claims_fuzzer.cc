// Token claims: any text as a token, and any bytes as the payload of an
// otherwise well-formed token, which decodes exactly when the bytes are a
// JSON object.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/base64.h"
#include "app/core/credentials/jwt_helper.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using wistmoor::JWTHelper;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  JWTHelper::decode(input);

  const auto claims = JWTHelper::decode("eyJhbGciOiJSUzI1NiJ9." + wistmoor::encodeBase64Url(input) + ".c2ln");
  const auto json = nlohmann::json::parse(input, nullptr, false);
  const bool object = !json.is_discarded() && json.is_object();
  FUZZ_CHECK(claims.has_value() == object);
  if (object) {
    const auto email = json.find("email");
    FUZZ_CHECK(claims->email.has_value() == (email != json.end() && email->is_string()));
    if (claims->email) FUZZ_CHECK(*claims->email == email->get<std::string>());
  }
  return 0;
}
