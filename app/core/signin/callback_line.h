// The callback socket's framing: the scheme handler sends one URL and a line
// feed. What the running instance has received so far either holds that
// line, may still become one, or never can (no line feed within the limit).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wistmoor {

// The longest URL a callback line carries (the limit of
// isWellFormedCallbackUrl), and with it the most bytes worth reading from a
// peer before deciding.
inline constexpr std::size_t kMaxCallbackUrlBytes = 8192;
inline constexpr std::size_t kMaxCallbackLineBytes = kMaxCallbackUrlBytes + 1;

struct CallbackLine {
  enum class Kind { Incomplete, Complete, TooLong };
  Kind kind;
  std::string url;  // Complete: the bytes before the first line feed
};

// Bytes after the first line feed are not looked at; a line cut at the
// limit is TooLong, never a shortened URL.
CallbackLine frameCallbackLine(std::string_view received);

}  // namespace wistmoor
