// The callback socket's framing: a complete line is exactly the bytes before
// the first line feed and never longer than a URL may be; a refusal comes
// only when no line feed can still arrive within the limit.
#include <cstdint>
#include <string>

#include "app/core/signin/callback_line.h"
#include "app/core/signin/callback_url.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor;
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const CallbackLine line = frameCallbackLine(received);
  const std::size_t feed = received.find('\n');
  switch (line.kind) {
    case CallbackLine::Kind::Complete:
      FUZZ_CHECK(feed != std::string_view::npos && feed == line.url.size());
      FUZZ_CHECK(line.url.size() <= kMaxCallbackUrlBytes);
      FUZZ_CHECK(received.substr(0, feed) == line.url);
      isWellFormedCallbackUrl(line.url);
      break;
    case CallbackLine::Kind::TooLong:
      FUZZ_CHECK(size >= kMaxCallbackLineBytes);
      FUZZ_CHECK(feed == std::string_view::npos || feed >= kMaxCallbackLineBytes);
      FUZZ_CHECK(line.url.empty());
      break;
    case CallbackLine::Kind::Incomplete:
      FUZZ_CHECK(feed == std::string_view::npos && size < kMaxCallbackLineBytes);
      break;
  }
  // More bytes never change a decided line.
  if (line.kind != CallbackLine::Kind::Incomplete) {
    const CallbackLine longer = frameCallbackLine(std::string(received) + "more\n");
    FUZZ_CHECK(longer.kind == line.kind && longer.url == line.url);
  }
  return 0;
}
