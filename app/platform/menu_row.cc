#include "app/platform/menu_row.h"

namespace wistmoor {

std::string MenuRow::text() const {
  if (styledTitle.empty()) return title;
  std::string joined;
  for (const auto& run : styledTitle) joined += run.text;
  return joined;
}

}  // namespace wistmoor
