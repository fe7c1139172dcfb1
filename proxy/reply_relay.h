// The reply to one POST, relayed as it arrives: a plain body whole once it
// is complete, an event stream line by line; 401, 202 and error statuses
// become the message's outcome instead.
#pragma once

#include <string_view>

#include "common/byte_buffer.h"
#include "common/http_client.h"
#include "common/http_transfer.h"
#include "common/result.h"
#include "proxy/event_stream.h"
#include "proxy/output.h"

namespace wistmoor::proxy {

inline constexpr std::string_view kUnauthorizedMessage =
    "認證失敗（401）：請在 WistmoorAuth.app 重新登入";

class ReplyRelay {
 public:
  struct Posted {
    Status status;
    long httpStatus = 0;
  };

  // With `relay` false the reply is read to its end and dropped: it is for
  // nobody (a renewed session's handshake).
  ReplyRelay(Output& out, bool relay);

  // Ready for the next reply, keeping the memory that small ones reuse.
  void reset();

  HttpClient::BodyAction onHead(const HttpResponseHead& head);
  bool onChunk(std::string_view chunk);
  // The exchange has ended: writes what is still to be written, and says
  // how the message went.
  Posted finish(const HttpTransfer::Outcome& outcome);

 private:
  enum class Mode { Unauthorized, Accepted, ServerError, EventStream, Plain };

  Output& out_;
  const bool relay_;
  Mode mode_ = Mode::Plain;
  long status_ = 0;
  ByteBuffer body_;  // an error body, or a plain reply
  EventStreamRelay events_;
};

}  // namespace wistmoor::proxy
