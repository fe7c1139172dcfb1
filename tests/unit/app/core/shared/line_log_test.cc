// The app's log lines on a standard output that a launcher left
// non-blocking, read by a reader that falls behind.
#include "app/core/shared/line_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wistmoor {
namespace {

TEST(StdoutLineLog, FullNonBlockingStdoutLosesAndMergesNoLine) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::fflush(stdout);
  const int savedStdout = dup(STDOUT_FILENO);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  close(fds[1]);

  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fcntl(fds[0], F_SETFL, 0);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  // Two threads, 2 MiB in all: several times what the pipe holds.
  const std::string text(4096, 'l');
  StdoutLineLog log;
  const auto writeLines = [&](char tag) {
    for (int i = 0; i < 256; ++i) log.writeLine(std::string(1, tag) + text);
  };
  std::thread other(writeLines, 'b');
  writeLines('a');
  other.join();

  std::fflush(stdout);
  dup2(savedStdout, STDOUT_FILENO);  // also closes the pipe's last write end
  close(savedStdout);
  reader.join();
  close(fds[0]);

  std::istringstream lines(received);
  int a = 0, b = 0, other_ = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "a" + text) ++a;
    else if (line == "b" + text) ++b;
    else ++other_;
  }
  EXPECT_EQ(a, 256);
  EXPECT_EQ(b, 256);
  EXPECT_EQ(other_, 0);
  EXPECT_EQ(received.size(), 512 * (text.size() + 2));
}

}  // namespace
}  // namespace wistmoor
