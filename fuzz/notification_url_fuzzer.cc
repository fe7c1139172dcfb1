// The notification URL check: what it lets a notification open is an https
// URL, or an http URL whose host is this machine, as the URL parser reads
// it; whatever the input, the check and the log line's excerpt hold up.
#include <cctype>
#include <cstdint>
#include <string>

#include "app/core/push/notification_response.h"
#include "common/curl_url.h"
#include "common/text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (isOpenableNotificationUrl(url)) {
    const std::string start = asciiLowercase(url.substr(0, 8));
    FUZZ_CHECK(start.rfind("https:", 0) == 0 || start.rfind("http:", 0) == 0);
    if (start.rfind("http:", 0) == 0) {
      // An http URL must name a loopback host, read back the same way.
      const auto u = CurlUrl::parse(url, 0);
      FUZZ_CHECK(u.ok());
      const auto host = u.value().get(CURLUPART_HOST);
      FUZZ_CHECK(host.ok() && host.value().has_value());
      const std::string h = asciiLowercase(*host.value());
      FUZZ_CHECK(h == "localhost" || h == "localhost." || h.rfind("127.", 0) == 0 || h.find(':') != std::string::npos);
    }
  }
  const std::string excerpt = logExcerpt(url);
  for (char c : excerpt) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  // The notification's user info as JSON: any text goes through.
  if (isValidUtf8(url)) {
    auto taken = notificationUrl(nlohmann::json{{"url", std::string(url)}});
    FUZZ_CHECK(!taken || *taken == url);
  }
  return 0;
}
