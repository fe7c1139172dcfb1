#include "app/core/shared/line_log.h"

#include <sys/uio.h>
#include <unistd.h>

#include "common/stream_io.h"

namespace wistmoor {

void StdoutLineLog::writeLine(std::string_view line) {
  // Straight to the descriptor, line and LF in one call: no stdio buffer to
  // lose bytes in when standard output is non-blocking and full.
  std::lock_guard lock(mutex_);
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  writeAll(STDOUT_FILENO, parts, 2);
}

}  // namespace wistmoor
