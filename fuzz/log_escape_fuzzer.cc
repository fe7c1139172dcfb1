// The escaper of text that log lines quote: whatever the input, its output
// is valid UTF-8 without a character that breaks a line, moves the cursor or
// reorders the text, and reading the escapes back gives the input; an
// excerpt is the escape of a prefix cut between whole characters, and a cut
// of escaped text can be ended so that it reads back as a prefix.
#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz_check.h"

namespace {

using wistmoor::decodeUtf8;

// Written out here rather than taken from the escaper, so the two can
// disagree.
bool mustBeEscaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::optional<unsigned> hexValue(std::string_view digits) {
  unsigned value = 0;
  for (char d : digits) {
    if (d >= '0' && d <= '9') value = value * 16 + static_cast<unsigned>(d - '0');
    else if (d >= 'A' && d <= 'F') value = value * 16 + static_cast<unsigned>(d - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads \xNN as the byte NN and \u{XXXX} as that character; any other
// backslash stands for itself. A backslash before x or u that does not
// begin a whole escape reads as nothing: the escaper never writes one.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char kind = pos + 1 < text.size() ? text[pos + 1] : '\0';
    if (text[pos] != '\\' || (kind != 'x' && kind != 'u')) {
      out.push_back(text[pos++]);
      continue;
    }
    if (kind == 'x') {
      if (pos + 4 > text.size()) return std::nullopt;
      const auto byte = hexValue(text.substr(pos + 2, 2));
      if (!byte) return std::nullopt;
      out.push_back(static_cast<char>(*byte));
      pos += 4;
    } else {
      if (pos + 8 > text.size() || text[pos + 2] != '{' || text[pos + 7] != '}') return std::nullopt;
      const auto c = hexValue(text.substr(pos + 3, 4));
      if (!c) return std::nullopt;
      appendUtf8(out, *c);
      pos += 8;
    }
  }
  return out;
}

bool holdsNoControl(std::string_view utf8) {
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto ch = decodeUtf8(utf8, pos);
    if (!ch.valid || mustBeEscaped(ch.codePoint)) return false;
    pos += ch.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string escaped = escapeControls(text);
  FUZZ_CHECK(isValidUtf8(escaped));
  FUZZ_CHECK(holdsNoControl(escaped));
  FUZZ_CHECK(unescape(escaped) == std::string(text));
  if (holdsNoControl(text) && text.find("\\x") == std::string_view::npos &&
      text.find("\\u") == std::string_view::npos) {
    FUZZ_CHECK(escaped == text);
  }

  // An excerpt at a limit taken from the input: the escape of a prefix that
  // ends after whole characters, and no shorter than it must be.
  const std::size_t limit = size == 0 ? 0 : data[0] % (size + 1);
  const std::string excerpt = logExcerpt(text, limit);
  FUZZ_CHECK(isValidUtf8(excerpt));
  std::string_view shown = excerpt;
  const std::string_view ellipsis = "…";
  const bool cut = shown.size() >= ellipsis.size() && shown.substr(shown.size() - ellipsis.size()) == ellipsis &&
                   size > limit;
  if (cut) shown.remove_suffix(ellipsis.size());
  FUZZ_CHECK(cut == (size > limit));
  const auto prefix = unescape(shown);
  FUZZ_CHECK(prefix && text.substr(0, prefix->size()) == *prefix);
  FUZZ_CHECK(prefix->size() <= limit && prefix->size() + 3 >= std::min(limit, size));
  FUZZ_CHECK(excerpt.size() <= 4 * limit + ellipsis.size());
  if (isValidUtf8(text)) FUZZ_CHECK(isValidUtf8(*prefix));

  // Escaped text cut anywhere, then ended before a split escape, still
  // reads back as a prefix of the input, and loses at most one escape.
  const std::size_t at = size == 0 ? 0 : data[size - 1] % (escaped.size() + 1);
  const std::string_view part = std::string_view(escaped).substr(0, at);
  const std::size_t end = wholeEscapesEnd(part);
  FUZZ_CHECK(end <= part.size() && end + 8 > part.size());
  const auto back = unescape(part.substr(0, end));
  FUZZ_CHECK(back && text.substr(0, back->size()) == *back);
  return 0;
}
