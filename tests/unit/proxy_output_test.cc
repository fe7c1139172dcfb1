// Lines written straight from where they lie: each with its LF, in order,
// also when there are more than one write can take.
#include "proxy/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace wistmoor::proxy
