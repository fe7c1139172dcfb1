#include "proxy/event_stream.h"

#include "common/text.h"

namespace wistmoor::proxy {

void EventStreamRelay::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(chunk);
      return;
    }
    if (partial_.empty()) {
      handleLine(chunk.substr(0, lf));  // whole line inside this chunk: no copy
    } else {
      partial_.append(chunk.substr(0, lf));
      handleLine(partial_);
      partial_.clear();
      // Give back the memory of an exceptionally long line.
      if (partial_.capacity() > (1u << 20)) partial_.shrink_to_fit();
    }
    chunk.remove_prefix(lf + 1);
  }
}

void EventStreamRelay::finish() {
  if (partial_.empty()) return;
  handleLine(partial_);
  partial_.clear();
}

void EventStreamRelay::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return;
  const std::string_view payload = trimSpace(line.substr(kData.size()));
  if (!payload.empty()) emit_(payload);
}

}  // namespace wistmoor::proxy
