/*
 * Runs runRelayLoop over real pipes with forwarders that stand in for the network, and checks what
 * is forwarded, what is written and the exit status. In runLoop everything happens on one thread:
 * the input is written and closed first, then the loop runs to the end of input, and only then is
 * the output read. HoldingForwarder instead delays completion, to show how the loop behaves when
 * too many messages are in flight.
 */
#include "proxy/relay_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "tests/support/scripted_forwarder.h"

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
  // No one reads yet, so the input has to fit into the pipe's buffer or this write would block for
  // good. The same holds for the output, which is read only after the loop returns.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  LoopRun run;
  LineReader reader(in[0]);
  Output output(out[1]);
  test::ScriptedForwarder forwarder(forward);
  run.status = runRelayLoop(reader, forwarder, output);
  run.forwarded = forwarder.forwarded;
  // The read loop below ends only when no write end is open, so this one must be closed first.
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
  // The exception's what() text becomes the error message, and the second line is still processed.
  EXPECT_EQ(run.out,
            "{\"error\":{\"code\":-32603,\"message\":\"std::bad_alloc\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32603,\"message\":\"later\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n");
}

TEST(RelayLoop, ForwardsEveryNonBlankLineUntouched) {
  // The skipped lines hold a space and a tab, nothing, and a no-break space (C2 A0). The CR before
  // an LF is dropped, but the spaces around the object stay.
  const LoopRun run = runLoop(" \t\n {\"a\":1} \r\n\n\xc2\xa0\nlast", [](std::string_view) { return Status(); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.forwarded, (std::vector<std::string>{" {\"a\":1} ", "last"}));
  EXPECT_EQ(run.out, "");
}

// Holds every message until the loop has no more room, then lets the oldest
// finish: the loop must stop taking lines at the bound, and lose none.
class HoldingForwarder : public Forwarder {
 public:
  void forward(std::string line, Done done) override {
    held_.push_back({std::move(line), std::move(done)});
    mostHeld = std::max(mostHeld, held_.size());
  }
  // A message finishes only when the loop waits without an input descriptor, one per call and the
  // oldest first. It is erased after its callback has run, because the callback and the line
  // passed to it live in held_.
  bool wait(int inputFd) override {
    if (inputFd < 0 && !held_.empty()) {
      finished.push_back(held_.front().first);
      held_.front().second(held_.front().first, Status());
      held_.erase(held_.begin());
    }
    return inputFd >= 0;
  }
  void endOfInput() override {}
  std::size_t inFlight() const override { return held_.size(); }

  std::size_t mostHeld = 0;
  std::vector<std::string> finished;

 private:
  std::vector<std::pair<std::string, Done>> held_;
};

TEST(RelayLoop, StopsReadingAtTheBoundAndLosesNoLine) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> lines;
  std::string input;
  // 36 lines more than the bound, so the loop cannot take the whole input without finishing
  // messages in between.
  for (std::size_t i = 0; i < kMaxInFlight + 36; ++i) {
    lines.push_back("{\"id\":" + std::to_string(i) + "}");
    input += lines.back() + "\n";
  }
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  LineReader reader(in[0]);
  Output output(out[1]);
  HoldingForwarder forwarder;
  EXPECT_EQ(runRelayLoop(reader, forwarder, output), 0);
  // Equality also shows that the loop fills up to the bound and does not stop short of it.
  EXPECT_EQ(forwarder.mostHeld, kMaxInFlight);
  EXPECT_EQ(forwarder.finished, lines);
  for (int fd : {in[0], out[0], out[1]}) close(fd);
}

}  // namespace
}  // namespace wistmoor::proxy
