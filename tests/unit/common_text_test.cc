// Peer-chosen text quoted in log lines: one line whatever it holds, bounded
// in size, and never a broken UTF-8 sequence at the cut.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace wistmoor {
namespace {

TEST(LogText, ControlCharactersAreWrittenAsHexEscapes) {
  EXPECT_EQ(escapeControls("a\nb\r\x1b[31m\x7f\t"), "a\\x0Ab\\x0D\\x1B[31m\\x7F\\x09");
  EXPECT_EQ(escapeControls(std::string("nul\0end", 7)), "nul\\x00end");
  EXPECT_EQ(escapeControls("plain 中文 ✓"), "plain 中文 ✓");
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
  };
  for (const auto& c : cases) EXPECT_EQ(logExcerpt(c.text, c.maxBytes), c.expected) << c.text;
}

TEST(LogText, ExcerptOfAHugeBodyStaysSmall) {
  std::string huge(1 << 20, '\x01');
  EXPECT_LE(logExcerpt(huge).size(), kLogExcerptBytes * 4 + 3);
}

}  // namespace
}  // namespace wistmoor
