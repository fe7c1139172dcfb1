#include "app/core/server/log_excerpt.h"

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
  EXPECT_EQ(bodyExcerpt(repeat("\u00e9", 501)), repeat("\u00e9", 500));
  EXPECT_EQ(bodyExcerpt("ok\xff"), "(no body)");
  EXPECT_EQ(bodyExcerpt("\xed\xa0\x80"), "(no body)");  // an encoded surrogate
}

// A body is the server's text: it must not end the line, start another or
// send the terminal commands, and its size is bounded whatever it holds.
TEST(LogExcerpt, BodyExcerptEscapesControlsAndStaysWithinItsBytes) {
  EXPECT_EQ(bodyExcerpt("a\nb\r\n[HealthCheck] initialize: HTTP 200\x1b[2J\x7f"),
            "a\\x0Ab\\x0D\\x0A[HealthCheck] initialize: HTTP 200\\x1B[2J\\x7F");
  // An escape counts as the characters it becomes, and a cut inside one
  // leaves it out whole.
  EXPECT_EQ(bodyExcerpt(repeat("\n", 200)), repeat("\\x0A", 125));
  EXPECT_EQ(bodyExcerpt(repeat("x", 497) + "\n"), repeat("x", 497));
  EXPECT_EQ(bodyExcerpt(repeat("\u009B", 100)), repeat("\\u{009B}", 62));
  EXPECT_EQ(bodyExcerpt("\u202Eevil\u2066"), "\\u{202E}evil\\u{2066}");
  // 500 CJK characters fit (1500 bytes); 500 four-byte emoji are cut at the
  // byte limit, between two of them.
  EXPECT_EQ(bodyExcerpt(repeat("\u77e5", 600)), repeat("\u77e5", 500));
  EXPECT_EQ(bodyExcerpt(repeat("\U0001F44D\U0001F3FD", 600)), repeat("\U0001F44D\U0001F3FD", 250));
  // One letter with thousands of marks is one character: cut between code
  // points rather than kept whole.
  const std::string heavy = "e" + repeat("\u0301", 5000);
  const std::string cut = bodyExcerpt(heavy);
  EXPECT_LE(cut.size(), kBodyExcerptBytes);
  EXPECT_EQ(cut, heavy.substr(0, cut.size()));
  EXPECT_GT(cut.size(), 900u);
}

}  // namespace
}  // namespace wistmoor
