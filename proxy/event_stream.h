// Relays a server-sent event stream as it arrives: every "data:" line's
// payload, trimmed, is handed on at once; event names, ids, retry fields,
// comments and blank lines are dropped. Several data lines of one event are
// handed on one by one, never joined.
//
// Lines may be of any length; only the line being assembled is held, so
// memory is bounded by the longest line, not by the stream. Payloads are
// handed on from where they lie, in the piece just fed or in the held line,
// never copied.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"

namespace wistmoor::proxy {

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
  // Forgets what a stream that broke off left unfinished.
  void reset() {
    partial_.clear();
    ready_.clear();
  }

 private:
  void takeLine(std::string_view line);
  void emitReady();

  Emit emit_;
  ByteBuffer partial_;                   // the start of a line whose end has not arrived
  std::vector<std::string_view> ready_;  // payloads found in the current piece
};

}  // namespace wistmoor::proxy
