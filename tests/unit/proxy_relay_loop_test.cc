/*
 * Runs runRelayLoop between two pipes with a scripted forwarder. Failed forwards must each give
 * one error line without stopping the loop, and successful ones write nothing themselves.
 */
#include "proxy/relay_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <new>

namespace wistmoor::proxy {
namespace {

// Runs the loop over the input with a scripted forwarder; returns what it
// wrote to standard output and its exit status.
struct LoopRun {
  std::string out;
  int status;
  std::vector<std::string> forwarded;
};

LoopRun runLoop(const std::string& input, const std::function<Status(std::string_view)>& forward) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // The whole input is written before anything reads it, so it must fit in the pipe's buffer or
  // this call would block.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end gives the reader its end of input, which lets the loop return.
  close(in[1]);
  LoopRun run;
  LineReader reader(in[0]);
  Output output(out[1]);
  run.status = runRelayLoop(reader, [&](std::string_view line) {
    run.forwarded.emplace_back(line);
    return forward(line);
  }, output);
  // The read loop below sees end of file only once this end is closed.
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  close(in[0]);
  close(out[0]);
  return run;
}

TEST(RelayLoop, AnExceptionFailsOnlyItsMessage) {
  const LoopRun run = runLoop("{\"id\":1}\n{\"id\":2}\n", [](std::string_view line) -> Status {
    if (line == "{\"id\":1}") throw std::bad_alloc();
    return Error{"later"};
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\"error\":{\"code\":-32603,\"message\":\"std::bad_alloc\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32603,\"message\":\"later\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n");
}

TEST(RelayLoop, ForwardsEveryNonBlankLineUntouched) {
  const LoopRun run = runLoop(" \t\n {\"a\":1} \r\n\n\xc2\xa0\nlast", [](std::string_view) { return Status(); });
  EXPECT_EQ(run.status, 0);
  // The CR goes with the line end but the spaces stay, and a line holding just a no-break space
  // (C2 A0) counts as blank.
  EXPECT_EQ(run.forwarded, (std::vector<std::string>{" {\"a\":1} ", "last"}));
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace wistmoor::proxy
