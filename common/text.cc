#include "common/text.h"

namespace wistmoor {

// pos must be below text.size(), since the lead byte is read without a bounds check.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards only values past U+10FFFF, so
  // neither is taken as a lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (pos + length > text.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 80 A8 gives 0x2, then 0x80, then 0x2028.
    cp = (cp << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0xFFFD, 1, false};
  return {cp, length, true};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    if (!ch.valid) return false;
    pos += ch.length;
  }
  return true;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char ch = decodeUtf8(text, begin);
    if (!ch.valid || !isUnicodeSpace(ch.codePoint)) break;
    begin += ch.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Char ch = decodeUtf8(text, start);
    // The length test keeps stray continuation bytes: for a space followed by 80, start lands on
    // the space, whose length 1 does not reach end, so the trim stops and drops nothing.
    if (!ch.valid || start + ch.length != end || !isUnicodeSpace(ch.codePoint)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Characters that can break a line, move the cursor or reorder what a
// terminal or an editor shows: C0, DEL, C1, the line and paragraph
// separators, and the bidirectional controls.
bool isLogControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (!ch.valid || (ch.codePoint < 0x80 && isLogControl(ch.codePoint))) {
      appendByteEscape(out, byte);
    } else if (isLogControl(ch.codePoint)) {
      // \u{XXXX} for a character, so it is never read as the bytes that
      // encode it (U+0085 is \u{0085}, a stray byte 0x85 is \x85).
      out += "\\u{";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(ch.codePoint >> shift) & 0xF]);
      out.push_back('}');
    } else if (byte == '\\' && pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'u')) {
      // A backslash that would read as the start of an escape.
      appendByteEscape(out, byte);
    } else {
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  return out;
}

std::size_t wholeEscapesEnd(std::string_view escaped) {
  // Escapes hold no backslash after their first byte, so only the last
  // backslash can begin a cut one.
  const std::size_t slash = escaped.rfind('\\');
  if (slash == std::string_view::npos) return escaped.size();
  const std::string_view tail = escaped.substr(slash);
  if (tail.size() == 1) return slash;
  if (tail[1] == 'x') return tail.size() >= 4 ? escaped.size() : slash;
  if (tail[1] == 'u') return tail.find('}') != std::string_view::npos ? escaped.size() : slash;
  return escaped.size();
}

std::string logExcerpt(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return escapeControls(text);
  // Cut after the last whole character (or stray byte) that fits.
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::size_t next = cut + decodeUtf8(text, cut).length;
    if (next > maxBytes) break;
    cut = next;
  }
  return escapeControls(text.substr(0, cut)) + "…";
}

}  // namespace wistmoor
