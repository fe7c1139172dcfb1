// Standard streams that a launcher left non-blocking: whole writes and
// waiting reads on pipes whose other end is slow.
#include "common/stream_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace wistmoor {
namespace {

// fds[0] is the read end and fds[1] the write end. A test that closes an end itself must set it to
// -1, or the destructor closes that number again, by then perhaps another open descriptor.
struct NonBlockingPipe {
  int fds[2] = {-1, -1};
  NonBlockingPipe() {
    EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
  }
  ~NonBlockingPipe() {
    for (int fd : fds) if (fd >= 0) close(fd);
  }
};

TEST(StreamIO, WriteToAFullNonBlockingPipeWaitsForTheReaderAndLosesNothing) {
  NonBlockingPipe p;
  // 4 MiB is far more than a pipe holds by default on Linux (64 KiB), so the write cannot finish
  // before the reader starts.
  const std::string big(4 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    // A reader that pauses first: the pipe fills and writes would block.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[65536];
    for (;;) {
      const ssize_t n = readSome(p.fds[0], buffer, sizeof buffer);
      // readSome gives 0 once the write end is closed and the pipe is drained, which ends the
      // loop.
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  std::string line1 = big, line2 = "next";
  iovec parts[3] = {{line1.data(), line1.size()}, {const_cast<char*>("\n"), 1}, {line2.data(), line2.size()}};
  EXPECT_TRUE(writeAll(p.fds[1], parts, 3));
  EXPECT_TRUE(writeAll(p.fds[1], "\n"));
  // Closing comes before the join: while the write end is open the reader sees no end of input and
  // join() would never return.
  close(p.fds[1]);
  p.fds[1] = -1;
  reader.join();
  // The 6 extra bytes are "\n", "next" and the final "\n": 1 + 4 + 1.
  EXPECT_EQ(received.size(), big.size() + 6);
  EXPECT_TRUE(received == big + "\nnext\n");
}

TEST(StreamIO, ReadFromAnEmptyNonBlockingPipeWaitsForData) {
  NonBlockingPipe p;
  std::thread writer([&] {
    // Nothing is written for 100 ms, so a bare read() on this descriptor would most likely fail
    // with EAGAIN instead of returning the 4 bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(writeAll(p.fds[1], "late"));
  });
  char buffer[16];
  const ssize_t n = readSome(p.fds[0], buffer, sizeof buffer);
  writer.join();
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
}

TEST(StreamIO, WriteToAClosedReaderFails) {
  NonBlockingPipe p;
  close(p.fds[0]);
  p.fds[0] = -1;
  // By default SIGPIPE would end the whole test process at this write. Ignored, it lets the write
  // fail with EPIPE, which writeAll can report.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(writeAll(p.fds[1], "lost"));
}

TEST(StreamIO, LentPartsArriveWholeOnEveryKindOfDescriptor) {
  const std::string big(3 << 20, 'l');
  struct Case {
    const char* name;
    int fds[2];
  };
  Case cases[] = {{"pipe", {}}, {"non-blocking pipe", {}}, {"socket, not a pipe", {}}};
  ASSERT_EQ(pipe(cases[0].fds), 0);
  ASSERT_EQ(pipe2(cases[1].fds, O_NONBLOCK), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, cases[2].fds), 0);
  // Each kind of descriptor gets the same three parts, and the reader must see them complete and
  // in order.
  for (auto& c : cases) {
    std::string received;
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pipe fills first
      char buffer[65536];
      for (ssize_t n; (n = readSome(c.fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    iovec parts[3] = {{const_cast<char*>("head "), 5}, {const_cast<char*>(big.data()), big.size()},
                      {const_cast<char*>("\n"), 1}};
    EXPECT_TRUE(lendAll(c.fds[1], parts, 3)) << c.name;
    close(c.fds[1]);
    reader.join();
    close(c.fds[0]);
    // "head " adds 5 bytes and the newline 1.
    EXPECT_EQ(received.size(), big.size() + 6) << c.name;
    EXPECT_TRUE(received == "head " + big + "\n") << c.name;
  }
}

// The lent buffer must stay all 'm' and the 7 bytes of "waiting" must still be readable
// afterwards. A transfer that took its direction from the descriptor would move them into the
// buffer instead.
TEST(StreamIO, LendingToTheReadEndOfAPipeFailsAndTakesNothingOutOfIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(writeAll(fds[1], "waiting"));
  std::string mine(16, 'm');
  iovec part{mine.data(), mine.size()};
  EXPECT_FALSE(lendAll(fds[0], &part, 1));
  EXPECT_EQ(mine, std::string(16, 'm'));
  char buffer[16];
  EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 7);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace wistmoor
