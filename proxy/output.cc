/*
 * Pairs each text with its LF in an iovec array, so lines go out without being copied together;
 * log lines are built as one string first.
 */
#include "proxy/output.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <string>

#include "common/stream_io.h"

namespace wistmoor::proxy {

void Output::write(std::string_view bytes) {
  writeAll(fd_, bytes);
}

void Output::writeLine(std::string_view bytes) {
  iovec parts[2] = {{const_cast<char*>(bytes.data()), bytes.size()}, {const_cast<char*>("\n"), 1}};
  writeAll(fd_, parts, 2);
}

void Output::writeLines(std::span<const std::string_view> lines) {
  // A writev takes at most IOV_MAX parts: a text and its LF are two.
  constexpr std::size_t kLinesPerWrite = IOV_MAX / 2;
  // With an IOV_MAX of 1024 a batch is 512 lines: 1,200 lines go out as 512, 512 and 176.
  iovec parts[2 * kLinesPerWrite];
  while (!lines.empty()) {
    const auto batch = lines.first(std::min(lines.size(), kLinesPerWrite));
    std::size_t count = 0;
    for (const std::string_view line : batch) {
      parts[count++] = {const_cast<char*>(line.data()), line.size()};
      parts[count++] = {const_cast<char*>("\n"), 1};
    }
    // After a failed batch the remaining lines are dropped.
    if (!writeAll(fd_, parts, static_cast<int>(count))) return;
    lines = lines.subspan(batch.size());
  }
}

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  // The stamp takes 20 of the 32 bytes, so back() has a character to look at even when the message
  // is empty.
  if (line.back() != '\n') line.push_back('\n');
  Output(2).write(line);
}

}  // namespace wistmoor::proxy
