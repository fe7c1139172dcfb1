/*
 * Checks that an excerpt is cut by user-perceived character, not by byte or code point, and that a
 * body which is not valid UTF-8 is replaced by a placeholder as a whole.
 */
#include "app/core/log_excerpt.h"

#include <gtest/gtest.h>

namespace wistmoor {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LogExcerpt, CutsAtWholeUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string character;  // one grapheme cluster
  };
  const Case cases[] = {
      {"ASCII", "a"},
      {"CJK", "\u77e5"},
      {"e with a combining acute and a combining dot below", "e\u0301\u0323"},
      {"emoji with a skin-tone modifier", "\U0001F44D\U0001F3FD"},
      {"flag (two regional indicators)", "\U0001F1F9\U0001F1FC"},
      {"family (zero-width joiners)", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"CR LF is one character", "\r\n"},
  };
  for (const auto& c : cases) {
    // Of 600 clusters exactly 500 remain; below, 3 are under the limit and come back unchanged,
    // with nothing added.
    EXPECT_EQ(firstCharacters(repeat(c.character, 600), 500), repeat(c.character, 500)) << c.name;
    EXPECT_EQ(firstCharacters(repeat(c.character, 3), 500), repeat(c.character, 3)) << c.name;
  }
  // Mixed: the cut falls right after the 500th cluster, whatever its size.
  const std::string mixed = repeat("x", 499) + "\U0001F1F9\U0001F1FC" + "tail";
  EXPECT_EQ(firstCharacters(mixed, 500), repeat("x", 499) + "\U0001F1F9\U0001F1FC");
}

TEST(LogExcerpt, BodyExcerptShowsInvalidUtf8AsNoBody) {
  EXPECT_EQ(bodyExcerpt(""), "");
  EXPECT_EQ(bodyExcerpt("{\"ok\":true}"), "{\"ok\":true}");
  // Each é takes two bytes, so the expected result is 1000 bytes long: the limit counts
  // characters.
  EXPECT_EQ(bodyExcerpt(repeat("\u00e9", 501)), repeat("\u00e9", 500));
  // One bad byte gives up the whole body; the readable "ok" before it is not kept.
  EXPECT_EQ(bodyExcerpt("ok\xff"), "(no body)");
  EXPECT_EQ(bodyExcerpt("\xed\xa0\x80"), "(no body)");  // an encoded surrogate
}

}  // namespace
}  // namespace wistmoor
