/*
 * Flattens a row's title into one string, with readableText() built on text().
 */
#include "app/platform/menu_row.h"

namespace wistmoor {

std::string MenuRow::text() const {
  if (styledTitle.empty()) return title;
  std::string joined;
  for (const auto& run : styledTitle) joined += run.text;
  return joined;
}

std::string MenuRow::readableText() const {
  std::string readable = text();
  for (char& c : readable)
    if (c == '\t') c = ' ';
  const auto first = readable.find_first_not_of(' ');
  // Blank text gives an empty string; "  A\t12" gives "A 12" (first 2, last 5, length 4).
  if (first == std::string::npos) return {};
  return readable.substr(first, readable.find_last_not_of(' ') - first + 1);
}

}  // namespace wistmoor
