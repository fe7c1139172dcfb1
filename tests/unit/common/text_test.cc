// Peer-chosen text quoted in log lines: one line whatever it holds, bounded
// in size, and never a broken UTF-8 sequence at the cut.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace wistmoor {
namespace {

// What a log line shows of a peer's text: controls that could break the
// line, drive the terminal or reorder the text are escaped, bytes that are
// not UTF-8 too, and every escape reads back as exactly what came.
TEST(LogText, ControlsAndInvalidBytesAreEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"C0 and DEL", "a\nb\r\x1b[31m\x7f\t", "a\\x0Ab\\x0D\\x1B[31m\\x7F\\x09"},
      {"NUL", std::string("nul\0end", 7), "nul\\x00end"},
      {"C1: CSI, NEL, both ends", "\u009B2J \u0085 \u0080\u009F", "\\u{009B}2J \\u{0085} \\u{0080}\\u{009F}"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"bidi embeddings and overrides", "\u202A\u202B\u202C\u202D\u202E", "\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}"},
      {"bidi isolates", "\u2066x\u2067y\u2068z\u2069", "\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}"},
      {"bidi marks", "\u200E\u200F\u061C", "\\u{200E}\\u{200F}\\u{061C}"},
      {"neighbours that are text", "\u00A0\u202F\u2065\u206A\u200D\u200B", "\u00A0\u202F\u2065\u206A\u200D\u200B"},
      {"stray and truncated bytes", "ok\xff \x80 \xe4\xb8", "ok\\xFF \\x80 \\xE4\\xB8"},
      {"overlong form and encoded surrogate", "\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"the character U+0085 and the byte 0x85 differ", "\xc2\x85\x85", "\\u{0085}\\x85"},
      {"a backslash that would read as an escape", "C:\\x41 \\u{202E}", "C:\\x5Cx41 \\x5Cu{202E}"},
      {"a backslash before an escape", "\\\n", "\\\\x0A"},
      {"other backslashes stay", "{\"m\":\"\\\"q\\\" \\\\ \\n\"} \\", "{\"m\":\"\\\"q\\\" \\\\ \\n\"} \\"},
      {"CJK, emoji, Arabic and Hebrew stay", "plain 中文 ✓ 👨‍👩‍👧 مرحبا שלום", "plain 中文 ✓ 👨‍👩‍👧 مرحبا שלום"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.text), c.expected) << c.name;
}

TEST(LogText, ExcerptsAreCutBeforeTheSequenceThatWouldBeSplit) {
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::string expected;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"abcdefghijk", 10, "abcdefghij…"},
      // "中" is three bytes: a cut after 4 bytes keeps one character, not a half.
      {"中中中", 4, "中…"},
      {"中中中", 6, "中中"
                     "…"},
      // Four-byte emoji, cut one byte in.
      {"a😀b", 2, "a…"},
      // Escaping happens after the cut, so the bound is on the peer's bytes.
      {"\n\n\n\n", 2, "\\x0A\\x0A…"},
      // A two-byte C1 control is one character: kept whole or left out.
      {"a\u009Bb", 2, "a…"},
      {"\u202E中", 4, "\\u{202E}…"},
      // Bytes that are not UTF-8 are cut one by one.
      {"\xff\xfe\xfd", 2, "\\xFF\\xFE…"},
  };
  for (const auto& c : cases) EXPECT_EQ(logExcerpt(c.text, c.maxBytes), c.expected) << c.text;
}

TEST(LogText, ExcerptOfAHugeBodyStaysSmall) {
  // The escapes that grow most: four bytes for one, eight for two.
  for (const std::string piece : {"\x01", "\xff", "\u009B", "\\x"}) {
    std::string huge;
    while (huge.size() < (1 << 20)) huge += piece;
    EXPECT_LE(logExcerpt(huge).size(), kLogExcerptBytes * 4 + 3) << piece;
  }
}

// A cut of escaped text ends before an escape it would split, and nowhere
// else.
TEST(LogText, CutsOfEscapedTextEndBeforeASplitEscape) {
  struct Case {
    std::string escaped;
    std::size_t end;
  } cases[] = {
      {"plain", 5},  {"a\\x0A", 5},  {"a\\x0", 1},  {"a\\x", 1},     {"a\\", 1},
      {"\\u{009B}", 8}, {"\\u{009", 0}, {"\\u{009B}b\\u", 9}, {"a\\\\x0A", 6},
      {"a\\\\x0", 2}, {"a\\n", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(wholeEscapesEnd(c.escaped), c.end) << c.escaped;
}

}  // namespace
}  // namespace wistmoor
