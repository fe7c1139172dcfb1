// Relays a server-sent event stream as it arrives: every "data:" line's
// payload, trimmed, is handed on at once; event names, ids, retry fields,
// comments and blank lines are dropped. Several data lines of one event are
// handed on one by one, never joined.
//
// Lines may be of any length; only the line being assembled is held, so
// memory is bounded by the longest line, not by the stream.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace wistmoor::proxy {

class EventStreamRelay {
 public:
  using Emit = std::function<void(std::string_view payload)>;
  explicit EventStreamRelay(Emit emit) : emit_(std::move(emit)) {}

  // Takes the next piece of the body.
  void feed(std::string_view chunk);
  // The stream has ended: a last line without a line end still counts.
  void finish();

 private:
  void handleLine(std::string_view line);

  Emit emit_;
  std::string partial_;  // the start of a line whose end has not arrived
};

}  // namespace wistmoor::proxy
