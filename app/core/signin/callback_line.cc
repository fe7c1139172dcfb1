/*
 * Searches the first 8193 bytes for the line feed: one at index 8192 still completes a URL of 8192
 * bytes.
 */
#include "app/core/signin/callback_line.h"

namespace wistmoor {

CallbackLine frameCallbackLine(std::string_view received) {
  std::string_view window = received.substr(0, kMaxCallbackLineBytes);
  auto end = window.find('\n');
  if (end != std::string_view::npos) return {CallbackLine::Kind::Complete, std::string(window.substr(0, end))};
  if (received.size() >= kMaxCallbackLineBytes) return {CallbackLine::Kind::TooLong, {}};
  return {CallbackLine::Kind::Incomplete, {}};
}

}  // namespace wistmoor
