// A Forwarder for tests of the relay loop: each message's outcome comes from
// a script, called as the message is taken (an exception it throws leaves
// forward() as a real forwarder's would), and is told to the loop at its
// next wait(), as a real forwarder tells it once the reply is in.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/relay_loop.h"

namespace wistmoor::test {

class ScriptedForwarder : public proxy::Forwarder {
 public:
  using Script = std::function<Status(std::string_view line)>;
  explicit ScriptedForwarder(Script script) : script_(std::move(script)) {}

  void forward(std::string line, Done done) override {
    forwarded.push_back(line);
    Status status = script_(line);
    pending_.push_back({std::move(line), std::move(status), std::move(done)});
  }
  bool wait(int inputFd) override {
    for (auto& message : std::exchange(pending_, {})) message.done(message.line, message.status);
    return inputFd >= 0;
  }
  void endOfInput() override {}
  std::size_t inFlight() const override { return pending_.size(); }

  std::vector<std::string> forwarded;

 private:
  struct Pending {
    std::string line;
    Status status;
    Done done;
  };
  Script script_;
  std::vector<Pending> pending_;
};

}  // namespace wistmoor::test
