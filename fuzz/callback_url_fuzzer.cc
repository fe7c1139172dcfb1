// The sign-in callback URL: a URL taken as well-formed has our scheme and
// host and query items that decode, and a code only comes from a "code" item.
#include <cstdint>
#include <string>

#include "app/core/signin/callback_url.h"
#include "app/core/shared/url_encoding.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto code = wistmoor::callbackCode(url);
  if (!wistmoor::isWellFormedCallbackUrl(url)) return 0;
  FUZZ_CHECK(url.substr(0, 24) == "wistmoor-auth://callback");
  const auto items = wistmoor::queryItems(url);
  FUZZ_CHECK(items.has_value());
  bool hasCode = false;
  for (const auto& item : *items) hasCode = hasCode || item.name == "code";
  FUZZ_CHECK(!code || hasCode);
  return 0;
}
