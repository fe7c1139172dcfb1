// Lines written straight from where they lie: each with its LF, in order,
// also when there are more than one write can take, and unchanged when the
// pipe took them by reference.
#include "proxy/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_buffer.h"
#include "common/stream_io.h"

namespace wistmoor::proxy {
namespace {

TEST(Output, WriteLinesEndsEachLineAndKeepsTheirOrder) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512},
                                  std::size_t{1500}}) {
    std::vector<std::string> texts;
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) {
      texts.push_back("line " + std::to_string(i) + std::string(i % 300, 'x'));
      expected += texts.back() + "\n";
    }
    const std::vector<std::string_view> lines(texts.begin(), texts.end());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = readSome(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    Output(fds[1]).writeLines(lines);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(received == expected) << count << " lines";
  }
}

// Bytes that differ from one position to the next, so that a piece out of
// place shows.
std::string pattern(std::size_t size, std::size_t start) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (start + i) * 7 % 26);
  return out;
}

std::string readToEnd(int fd, std::size_t limit = std::string::npos) {
  std::string received;
  char buffer[65536];
  while (received.size() < limit) {
    const ssize_t n = readSome(fd, buffer, std::min(sizeof buffer, limit - received.size()));
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

TEST(Output, LinesPartlyInLendableMemoryComeOutWholeAndInOrder) {
  const std::string held = pattern(3'000'000, 0);
  const std::string_view all = held, lendable = all.substr(1'000'000, 1'000'000);
  // Lines that enter the lendable part, lie inside it, leave it, span it,
  // and lie elsewhere; more of them than one write takes.
  std::vector<std::string_view> lines = {all.substr(500'000, 700'000), all.substr(1'200'000, 100'000),
                                         all.substr(1'900'000, 300'000), all, "outside"};
  for (std::size_t i = 0; i < 1500; ++i) lines.push_back(all.substr(999'990 + i * 7, 20));
  std::string expected;
  for (const std::string_view line : lines) expected.append(line).append("\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = readToEnd(fds[0]); });
  Output(fds[1]).writeLines(lines, lendable);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(Output, ReplyLentToThePipeArrivesUnchangedThoughItsBufferIsRefilledFirst) {
  // Held in the small part (copied), moved out of it as it grew, and large.
  for (const std::size_t size : {std::size_t{100'000}, std::size_t{1'500'000}, std::size_t{6'000'000}}) {
    ByteBuffer buffer;
    const std::string first = pattern(size, 0);
    for (std::size_t at = 0; at < size; at += 262'144) buffer.append(std::string_view(first).substr(at, 262'144));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // The reader leaves the last part in the pipe until the buffer holds
    // other bytes where the first ones lay.
    const std::size_t leftInPipe = std::min<std::size_t>(size + 1, fcntl(fds[1], F_GETPIPE_SZ) / 2);
    std::promise<void> refilled;
    std::string received;
    std::thread reader([&] {
      received = readToEnd(fds[0], size + 1 - leftInPipe);
      refilled.get_future().wait();
      received += readToEnd(fds[0]);
    });
    Output(fds[1]).writeLine(buffer.view(), buffer.lendable());
    buffer.clear();
    const std::string second = pattern(size, 11);
    for (std::size_t at = 0; at < size; at += 262'144) buffer.append(std::string_view(second).substr(at, 262'144));
    refilled.set_value();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received.size(), size + 1) << size;
    EXPECT_TRUE(received == first + "\n") << size;
  }
}

TEST(Output, LinesWrittenWhileOneIsOpenComeWholeAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // of the open line
    std::string expected;
  };
  const std::string big = pattern(700'000, 3);  // more than one gathered piece
  const Case cases[] = {
      {"pieces joined, LF added", {"{\"a\":", big, "1}"}, "{\"a\":" + big + "1}\nwaited\n"},
      {"ends in LF: none added", {big, "\n"}, big + "\nwaited\n"},
      {"nothing appended: no line", {}, "waited\n"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    std::thread reader([&] { received = readToEnd(fds[0]); });
    {
      Output out(fds[1]);
      out.openLine();
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        out.appendToLine(c.pieces[i]);
        if (i == 0) out.writeLine("waited");  // arrives while the line is open
      }
      if (c.pieces.empty()) out.writeLine("waited");
      EXPECT_TRUE(out.lineOpen()) << c.name;
      out.closeLine();
      EXPECT_FALSE(out.lineOpen()) << c.name;
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(received == c.expected) << c.name << ": " << received.size() << " bytes";
  }
}

}  // namespace
}  // namespace wistmoor::proxy
