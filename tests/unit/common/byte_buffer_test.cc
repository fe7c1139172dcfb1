// The buffer that holds reply bodies and unfinished stream lines: what goes
// in comes out unchanged, whichever way the mapping had to grow or move.
#include "common/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wistmoor {
namespace {

// Bytes that differ from one position to the next, so a piece copied to the
// wrong place or lost in a move shows.
std::string pattern(std::size_t size, std::size_t start) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (start + i) * 7 % 26);
  return out;
}

TEST(ByteBuffer, HoldsEveryByteAcrossGrowth) {
  struct Case {
    const char* name;
    std::size_t reserved;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"small pieces", 0, {1, 10, 100, 1000}},
      {"past the first mapping", 0, {60'000, 10'000, 300'000}},
      {"from small into huge-page sizes", 0, {900'000, 1'500'000, 3'000'000, 2'600'000}},
      {"many pieces up to 12 MiB", 0, std::vector<std::size_t>(48, 262'144)},
      {"reserved exactly", 5'000'000, {2'500'000, 2'500'000}},
      {"reserved too little", 4'200'000, {4'000'000, 4'000'000}},
  };
  for (const auto& c : cases) {
    ByteBuffer buffer;
    if (c.reserved) buffer.reserve(c.reserved);
    std::string expected;
    for (const std::size_t piece : c.pieces) {
      const std::string bytes = pattern(piece, expected.size());
      buffer.append(bytes);
      expected += bytes;
    }
    EXPECT_EQ(buffer.size(), expected.size()) << c.name;
    EXPECT_TRUE(buffer.view() == expected) << c.name;
  }
}

TEST(ByteBuffer, ClearStartsAfreshWhateverWasHeld) {
  for (const std::size_t held : {std::size_t{100}, std::size_t{6'000'000}}) {
    ByteBuffer buffer;
    buffer.append(pattern(held, 0));
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    buffer.append("next");
    EXPECT_EQ(buffer.view(), "next") << held;
    // The memory given back is taken again as needed.
    buffer.clear();
    const std::string again = pattern(held, 3);
    buffer.append(again);
    EXPECT_TRUE(buffer.view() == again) << held;
  }
}

}  // namespace
}  // namespace wistmoor
