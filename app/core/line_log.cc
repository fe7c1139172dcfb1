/*
 * Writes text, newline and flush under one lock, so concurrent callers' lines stay whole.
 */
#include "app/core/line_log.h"

#include <cstdio>

namespace wistmoor {

void StdoutLineLog::writeLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace wistmoor
