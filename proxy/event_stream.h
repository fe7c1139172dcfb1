// Relays a server-sent event stream as it arrives: every "data:" line's
// payload, trimmed, is handed on at once; event names, comments and blank
// lines are dropped. Several data lines of one event are handed on one by
// one, never joined. The last event id and retry time are kept, for
// resuming a stream that ends early.
//
// Lines may be of any length; only the line being assembled is held, so
// memory is bounded by the longest line, not by the stream. Payloads are
// handed on from where they lie, in the piece just fed or in the held line,
// never copied.
#pragma once

#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"

namespace wistmoor::proxy {

// Event ids longer than this are not kept: a resumed stream starts from the
// last shorter one.
inline constexpr std::size_t kMaxEventIdBytes = 1024;

class EventStreamRelay {
 public:
  // The payloads completed by one piece of the stream, in order; they stay
  // valid until the call returns.
  using Emit = std::function<void(std::span<const std::string_view> payloads)>;
  explicit EventStreamRelay(Emit emit) : emit_(std::move(emit)) {}

  // Takes the next piece of the body.
  void feed(std::string_view chunk);
  // The stream has ended: a last line without a line end still counts.
  void finish();
  // The part of the held line that a pipe may take by reference while its
  // payload is being handed on (ByteBuffer::lendable()).
  std::string_view lendable() const { return partial_.lendable(); }
  // Forgets what a stream that broke off left unfinished. The event id and
  // retry time stay: a resumed stream goes on from them.
  void resetLine() {
    partial_.clear();
    ready_.clear();
  }
  // Ready for another stream.
  void reset() {
    resetLine();
    lastEventId_.clear();
    retryMs_ = -1;
  }

  // The last "id:" field (empty when none came), and the last "retry:"
  // time in milliseconds (-1 when none came).
  const std::string& lastEventId() const { return lastEventId_; }
  long retryMs() const { return retryMs_; }

 private:
  void takeLine(std::string_view line);
  void emitReady();

  Emit emit_;
  ByteBuffer partial_;                   // the start of a line whose end has not arrived
  std::vector<std::string_view> ready_;  // payloads found in the current piece
  std::string lastEventId_;
  long retryMs_ = -1;
};

}  // namespace wistmoor::proxy
