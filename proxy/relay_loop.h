// The proxy's control flow. Standard input is read all the time: every
// message goes to the forwarder as soon as its line is complete, many at
// once, and each one's failure becomes a log line and, for a request, a
// JSON-RPC error reply. Reading pauses while kMaxInFlight messages are
// unfinished, and stops at the end of the input, after which the loop runs
// until every message has been seen through.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "proxy/line_reader.h"
#include "proxy/output.h"

namespace wistmoor::proxy {

inline constexpr int kInternalErrorCode = -32603;
// Messages read and not yet seen through before reading pauses.
inline constexpr std::size_t kMaxInFlight = 64;

// Where the loop hands the messages, and what it waits on.
class Forwarder {
 public:
  // Runs once per message: everything for it has been written, or it failed.
  using Done = std::function<void(std::string_view line, Status status)>;

  virtual ~Forwarder() = default;
  // Takes one message, the line as read. `done` runs from a later wait(),
  // never from within forward().
  virtual void forward(std::string line, Done done) = 0;
  // Waits until something is ready, standard input included when
  // `inputFd` is not -1, and moves on what is; true when the input can be
  // read.
  virtual bool wait(int inputFd) = 0;
  // The input has ended: what no request waits for (a listen stream, say)
  // ends now, without a reply.
  virtual void endOfInput() = 0;
  // Messages taken whose `done` has not run.
  virtual std::size_t inFlight() const = 0;
};

// Runs until the input ends and every message is through (returns 0), or
// the input cannot be read (returns 1, also once the messages are through).
int runRelayLoop(LineReader& input, Forwarder& forwarder, Output& out);

}  // namespace wistmoor::proxy
