// Reply bodies quoted in log lines: cut to a number of user-perceived
// characters (grapheme clusters), so that an emoji with its modifiers, a
// flag or a letter with its combining marks is never split, and with the
// control characters escaped, so that a body stays on its line and cannot
// pose as another line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wistmoor {

// The first `count` grapheme clusters of UTF-8 text (all of it when
// shorter), and no more than `maxBytes` bytes of them. When a single
// cluster is longer than that (a letter with thousands of marks), the cut
// falls between code points instead.
std::string firstCharacters(std::string_view utf8, std::size_t count,
                            std::size_t maxBytes = std::string_view::npos);

// A body as the health-check lines show it: its first 500 characters with
// control characters escaped as escapeControls writes them (each escape
// counts as the characters it becomes, and is kept whole or left out), at
// most kBodyExcerptBytes bytes; "(no body)" when it is not valid UTF-8.
inline constexpr std::size_t kBodyExcerptBytes = 2000;
std::string bodyExcerpt(std::string_view body);

}  // namespace wistmoor
