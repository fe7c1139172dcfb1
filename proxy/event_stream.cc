#include "proxy/event_stream.h"

#include <cstring>

#include "common/text.h"

namespace wistmoor::proxy {

void EventStreamRelay::feed(std::string_view chunk) {
  const auto findLF = [&chunk]() -> std::size_t {
    const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
    return lf ? static_cast<const char*>(lf) - chunk.data() : std::string_view::npos;
  };
  std::size_t lf = findLF();
  if (lf == std::string_view::npos) {
    partial_.append(chunk);
    return;
  }
  // The held line ends in this piece: completed in place, it stays where it
  // is until its payload has been handed on.
  const bool endsHeldLine = !partial_.empty();
  if (endsHeldLine) {
    partial_.append(chunk.substr(0, lf));
    takeLine(partial_.view());
    chunk.remove_prefix(lf + 1);
    lf = findLF();
  }
  for (; lf != std::string_view::npos; lf = findLF()) {
    takeLine(chunk.substr(0, lf));  // whole line inside this piece: no copy
    chunk.remove_prefix(lf + 1);
  }
  emitReady();
  if (endsHeldLine) partial_.clear();
  partial_.append(chunk);
}

void EventStreamRelay::finish() {
  if (partial_.empty()) return;
  takeLine(partial_.view());
  emitReady();
  partial_.clear();
}

void EventStreamRelay::takeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return;
  const std::string_view payload = trimSpace(line.substr(kData.size()));
  if (!payload.empty()) ready_.push_back(payload);
}

void EventStreamRelay::emitReady() {
  if (ready_.empty()) return;
  emit_(ready_);
  ready_.clear();
}

}  // namespace wistmoor::proxy
