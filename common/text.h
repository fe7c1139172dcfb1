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

// A-Z as a-z, every other byte as it is, whatever the process's locale:
// for names that compare without regard to ASCII case (URL schemes and
// hosts, header names).
std::string asciiLowercase(std::string_view text);

// Text from outside (a peer's reply, a setting, a method name) as a log line
// may quote it, so the event stays one line, cannot pose as another and
// shows in the order it came: the ASCII controls (C0, DEL) are written as
// \xNN; C1, U+2028, U+2029 and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) as \u{XXXX}; each byte that is not
// part of valid UTF-8 as \xNN; and a backslash followed by x or u as \x5C,
// so every escape reads back as what came. Other text is kept as it is.
std::string escapeControls(std::string_view text);

// Where a cut of escapeControls' output should end so that no escape is
// left in part: its size, or the start of the escape the cut split.
std::size_t wholeEscapesEnd(std::string_view escaped);

// As escapeControls, but of at most `maxBytes` of the text (cut after whole
// UTF-8 sequences, never inside one), with "…" appended when something was
// cut. The escaped excerpt is at most four times `maxBytes`, plus the "…".
// For excerpts of bodies and names whose size a peer chooses.
inline constexpr std::size_t kLogExcerptBytes = 300;
std::string logExcerpt(std::string_view text, std::size_t maxBytes = kLogExcerptBytes);

}  // namespace wistmoor
