// Server-sent event lines: the payloads relayed, the last event id and the
// retry time do not depend on how the stream was cut into pieces, and no
// payload holds a line end or is blank.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "proxy/event_stream.h"

namespace {

struct Relayed {
  std::vector<std::string> payloads;
  std::string lastEventId;
  long retryMs;
  bool operator==(const Relayed&) const = default;
};

Relayed relay(std::string_view stream, std::size_t piece) {
  Relayed out;
  wistmoor::proxy::EventStreamRelay relay([&](std::span<const std::string_view> ready) {
    out.payloads.insert(out.payloads.end(), ready.begin(), ready.end());
  });
  for (std::size_t at = 0; at < stream.size(); at += piece) relay.feed(stream.substr(at, piece));
  relay.finish();
  out.lastEventId = relay.lastEventId();
  out.retryMs = relay.retryMs();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the stream arrives in.
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = relay(stream, stream.size() + 1);
  FUZZ_CHECK(relay(stream, piece) == whole);
  FUZZ_CHECK(whole.lastEventId.size() <= wistmoor::proxy::kMaxEventIdBytes);
  FUZZ_CHECK(whole.lastEventId.find('\0') == std::string::npos);
  FUZZ_CHECK(whole.retryMs >= -1);
  for (const auto& payload : whole.payloads) {
    FUZZ_CHECK(payload.find('\n') == std::string::npos);
    FUZZ_CHECK(!wistmoor::trimSpace(payload).empty());
  }
  return 0;
}
