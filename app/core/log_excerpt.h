// Reply bodies quoted in log lines: cut to a number of user-perceived
// characters (grapheme clusters), so that an emoji with its modifiers, a
// flag or a letter with its combining marks is never split.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wistmoor {

// The first `count` grapheme clusters of UTF-8 text (all of it when shorter).
std::string firstCharacters(std::string_view utf8, std::size_t count);

// A body as the health-check lines show it: its first 500 characters, or
// "(no body)" when it is not valid UTF-8.
std::string bodyExcerpt(std::string_view body);

}  // namespace wistmoor
