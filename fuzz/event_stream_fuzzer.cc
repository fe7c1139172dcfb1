// Server-sent event lines: the payloads relayed do not depend on how the
// stream was cut into pieces, and none holds a line end or is blank.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "proxy/event_stream.h"

namespace {

std::vector<std::string> relay(std::string_view stream, std::size_t piece) {
  std::vector<std::string> payloads;
  wistmoor::proxy::EventStreamRelay relay([&](std::span<const std::string_view> ready) {
    payloads.insert(payloads.end(), ready.begin(), ready.end());
  });
  for (std::size_t at = 0; at < stream.size(); at += piece) relay.feed(stream.substr(at, piece));
  relay.finish();
  return payloads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the stream arrives in.
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = relay(stream, stream.size() + 1);
  FUZZ_CHECK(relay(stream, piece) == whole);
  for (const auto& payload : whole) {
    FUZZ_CHECK(payload.find('\n') == std::string::npos);
    FUZZ_CHECK(!wistmoor::trimSpace(payload).empty());
  }
  return 0;
}
