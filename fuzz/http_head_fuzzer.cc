// A reply head and its redirect: the first line of the input is the URL the
// request went to, the next byte picks method, body and status, and the rest
// arrives as header lines. Fields come out trimmed and without a colon in
// the name; a redirect hop that is taken stays on http or https, never goes
// from https to http, takes a body only back to the first origin, and takes
// plain http only to this machine unless that is allowed.
#include <cstdint>
#include <string>

#include "common/http_client.h"
#include "common/url_policy.h"
#include "fuzz/fuzz_check.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t firstEnd = input.find('\n');
  const std::string_view current = input.substr(0, firstEnd);
  input = firstEnd == std::string_view::npos ? std::string_view() : input.substr(firstEnd + 1);
  unsigned char choice = 0;
  if (!input.empty()) {
    choice = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
  }
  static constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT"};
  static constexpr long kStatuses[] = {301, 302, 303, 307, 308, 300, 200, 304};
  const std::string method = kMethods[choice & 3];
  const bool hasBody = choice & 4;
  const bool allowHttp = choice & 8;
  const long status = kStatuses[(choice >> 4) & 7];

  HttpResponseHead head;
  std::optional<std::string> location;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    end = end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end);
    const HeaderLine parsed = parseHeaderLine(line);
    switch (parsed.kind) {
      case HeaderLine::Kind::Status:
        FUZZ_CHECK(line.starts_with("HTTP/"));
        head.headers.clear();
        break;
      case HeaderLine::Kind::End:
        FUZZ_CHECK(line == "\n" || line == "\r\n");
        if (!location) location = head.header("Location");
        break;
      case HeaderLine::Kind::Field: {
        const auto& [name, value, sameOriginOnly] = parsed.field;
        FUZZ_CHECK(name.find(':') == std::string::npos && !sameOriginOnly);
        for (const std::string* text : {&name, &value}) {
          FUZZ_CHECK(text->empty() || (!isBlank(text->front()) && !isBlank(text->back())));
        }
        FUZZ_CHECK(value.empty() || (value.back() != '\r' && value.back() != '\n'));
        head.headers.push_back(parsed.field);
        break;
      }
      case HeaderLine::Kind::Other:
        FUZZ_CHECK(line.find(':') == std::string_view::npos);
        break;
    }
  }
  if (!location) location = head.header("Location");
  if (!location) return 0;

  const auto here = originOf(current);
  const Origin first = here.value_or(Origin{});
  const RedirectHop hop = nextRedirectHop(first, current, method, hasBody, status, *location, allowHttp);
  if (!hop.refusal.empty()) return 0;
  const auto there = originOf(hop.url);
  FUZZ_CHECK(there.has_value());
  FUZZ_CHECK(there->scheme == "http" || there->scheme == "https");
  FUZZ_CHECK(!(here && here->scheme == "https" && there->scheme == "http"));
  FUZZ_CHECK(hop.sameOrigin == (*there == first));
  FUZZ_CHECK(!hop.keepsBody || (hasBody && hop.sameOrigin));
  FUZZ_CHECK(allowHttp || there->scheme == "https" || isLoopbackHost(there->host));
  FUZZ_CHECK(allowHttp || !plainHttpRefusal("x", hop.url, false, "y"));
  if (status == 303 && method != "GET" && method != "HEAD") FUZZ_CHECK(hop.method == "GET" && !hop.keepsBody);
  return 0;
}
