#include "proxy/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace wistmoor::proxy {
namespace {

// Feeds the input through a pipe and collects what the reader yields.
struct Outcome {
  std::vector<std::string> lines;
  bool error = false;
};

Outcome readAll(const std::string& input, std::size_t capacity) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    // Small pieces, so that lines cross read boundaries.
    for (std::size_t i = 0; i < input.size(); i += 3) {
      EXPECT_GT(write(fds[1], input.data() + i, std::min<std::size_t>(3, input.size() - i)), 0);
    }
    close(fds[1]);
  });
  LineReader reader(fds[0], capacity);
  Outcome outcome;
  for (;;) {
    auto next = reader.next();
    if (next.status == LineReader::Status::Line) {
      outcome.lines.emplace_back(next.line);
      continue;
    }
    outcome.error = next.status == LineReader::Status::Error;
    break;
  }
  writer.join();
  close(fds[0]);
  return outcome;
}

TEST(LineReader, SplitsLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"LF", "a\nb\n", {"a", "b"}},
      {"CR LF loses the CR only", "a\r\n b \r\n", {"a", " b "}},
      {"lone CR stays", "a\rb\n", {"a\rb"}},
      {"last line without LF", "a\nb", {"a", "b"}},
      {"last line without LF drops its CR", "a\r", {"a"}},
      {"blank lines are lines", "\n\n", {"", ""}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = readAll(c.input, 64);
    EXPECT_FALSE(outcome.error) << c.name;
    EXPECT_EQ(outcome.lines, c.lines) << c.name;
  }
}

TEST(LineReader, LineWithItsLineEndMustFitTheBuffer) {
  // Capacity 16: 15 bytes and LF fit; 16 bytes and LF do not.
  EXPECT_EQ(readAll(std::string(15, 'x') + "\n" + "y\n", 16).lines,
            (std::vector<std::string>{std::string(15, 'x'), "y"}));
  const Outcome tooLong = readAll("ok\n" + std::string(16, 'x') + "\n", 16);
  EXPECT_TRUE(tooLong.error);
  EXPECT_EQ(tooLong.lines, std::vector<std::string>{"ok"});
  // Without a final LF the line alone must still leave room for one.
  EXPECT_TRUE(readAll(std::string(16, 'x'), 16).error);
  EXPECT_FALSE(readAll(std::string(15, 'x'), 16).error);
}

TEST(LineReader, ReportsReadFailure) {
  LineReader reader(-1, 16);
  const auto next = reader.next();
  EXPECT_EQ(next.status, LineReader::Status::Error);
  EXPECT_NE(next.error.find("Bad file descriptor"), std::string::npos) << next.error;
}

}  // namespace
}  // namespace wistmoor::proxy
