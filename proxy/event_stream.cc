#include "proxy/event_stream.h"

#include <cstring>
#include <optional>
#include <string>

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
  if (line.starts_with(kData)) {
    const std::string_view payload = trimSpace(line.substr(kData.size()));
    if (!payload.empty()) ready_.push_back(payload);
    return;
  }
  // The other two fields that matter here, read as the event-stream format
  // reads them: one space after the colon is not part of the value.
  const auto fieldValue = [line](std::string_view name) -> std::optional<std::string_view> {
    if (!line.starts_with(name)) return std::nullopt;
    std::string_view value = line.substr(name.size());
    if (value.empty()) return value;
    if (value.front() != ':') return std::nullopt;
    value.remove_prefix(1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
  };
  if (const auto id = fieldValue("id")) {
    // An id with a NUL is ignored, as the format says; one too long to be a
    // cursor is too.
    if (id->find('\0') == std::string_view::npos && id->size() <= kMaxEventIdBytes) lastEventId_ = *id;
  } else if (const auto retry = fieldValue("retry")) {
    if (!retry->empty() && retry->size() <= 9 &&
        retry->find_first_not_of("0123456789") == std::string_view::npos) {
      retryMs_ = std::stol(std::string(*retry));
    }
  }
}

void EventStreamRelay::emitReady() {
  if (ready_.empty()) return;
  emit_(ready_);
  ready_.clear();
}

}  // namespace wistmoor::proxy
