// Small text helpers shared by both programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wistmoor {

// One UTF-8 sequence read at a position: the code point and its length in
// bytes. An invalid or truncated sequence reads as one byte with valid false.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

bool isValidUtf8(std::string_view text);

// True for the characters Unicode calls white space (tab, LF, VT, FF, CR,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view text);

// Text from outside (a peer's reply, a setting, a method name) as a log line
// may quote it: control characters (C0, DEL) are written as \xNN, so the
// event stays one line and cannot pose as another.
std::string escapeControls(std::string_view text);

// As escapeControls, but at most `maxBytes` of the text (cut before a UTF-8
// sequence, never inside one), with "…" appended when something was cut.
// For excerpts of bodies and names whose size a peer chooses.
inline constexpr std::size_t kLogExcerptBytes = 300;
std::string logExcerpt(std::string_view text, std::size_t maxBytes = kLogExcerptBytes);

}  // namespace wistmoor
