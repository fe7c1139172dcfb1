// The reply to one POST, relayed as it arrives: a plain body whole once it
// is complete, or as it comes when it is large (see kStreamedBodyFrom), an
// event stream line by line; 401, 202 and error statuses
// become the message's outcome instead. Notes whether the response to the
// request came, and where an event stream stood, so that a stream that
// ends early can be resumed.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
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

// An error status's body is kept up to this much, and quoted in the
// error reply up to the second bound.
inline constexpr std::size_t kMaxErrorBody = 1u << 20;
inline constexpr std::size_t kQuotedErrorBytes = 4096;
// Room made for a plain body from its Content-Length before it arrives.
inline constexpr std::size_t kMaxReservedBody = 8u << 20;
// A successful plain body announced at least this large is written to the
// output as it arrives, when no other line is being written that way, so
// that the reader takes it in while the rest comes (no response needs
// looking at for that). If it breaks off, its line is ended where it broke
// and the message's error reply follows: the rare broken reply costs the
// reader one line it cannot parse, instead of every large reply costing it
// a wait for the whole body.
inline constexpr std::size_t kStreamedBodyFrom = 256u << 10;
// It is written in steps of this much.
inline constexpr std::size_t kStreamedStep = 256u << 10;
// Other lines wait while such a body is written: one that falls silent this
// long fails, so that they are not held up by a server that stopped.
inline constexpr std::chrono::milliseconds kStreamedBodySilence{30000};

class ReplyRelay {
 public:
  struct Posted {
    Status status;
    long httpStatus = 0;
    // An event stream that ended, cleanly or not, before the response.
    bool endedEarly = false;
  };

  // Sees the response (never the server's own requests and notifications)
  // before it is written; what it returns is written in its place.
  using Inspect = std::function<std::optional<std::string>(std::string_view response)>;

  // With `relay` false the reply is read to its end and dropped, after
  // `inspect` has seen the response: it is for nobody (a renewed session's
  // handshake).
  ReplyRelay(Output& out, bool relay);
  ~ReplyRelay();
  ReplyRelay(const ReplyRelay&) = delete;
  ReplyRelay& operator=(const ReplyRelay&) = delete;

  // Ready for the next reply, keeping the memory that small ones reuse.
  void reset(Inspect inspect = {});
  // Ready for the rest of the same stream, resumed where it broke off.
  void resume();

  HttpClient::BodyAction onHead(const HttpResponseHead& head);
  bool onChunk(std::string_view chunk);
  // The exchange has ended: writes what is still to be written, and says
  // how the message went.
  Posted finish(const HttpTransfer::Outcome& outcome);

  // After an error status: when the body is the server's JSON-RPC error
  // response to the request with this id, writes it as the reply, so that
  // the assistant reads the server's own code and data. False otherwise.
  bool relayServerError(const nlohmann::json& requestId);

  // The response to the request has come.
  bool responded() const { return responded_; }
  const std::string& lastEventId() const { return events_.lastEventId(); }
  long retryMs() const { return events_.retryMs(); }

 private:
  enum class Mode { Unauthorized, Accepted, ServerError, EventStream, Plain };

  void emitEvents(std::span<const std::string_view> payloads);
  std::string quotedErrorBody() const;
  // Writes what has come of a body written as it comes, once there is
  // enough of it (or all, with `all`).
  void writeStreamedBody(bool all);
  // Ends a body being written as it came, where it stands.
  void endStreamedBody();
  // The response's bytes, or what the inspector put in their place.
  std::optional<std::string> inspected(std::string_view response);

  Output& out_;
  const bool relay_;
  Inspect inspect_;
  Mode mode_ = Mode::Plain;
  long status_ = 0;
  bool responded_ = false;
  bool errorBodyCut_ = false;
  bool streaming_ = false;  // the plain body goes to the output as it comes
  std::size_t streamedBytes_ = 0;  // of it, written
  ByteBuffer body_;  // an error body, or a plain reply
  EventStreamRelay events_;
  std::vector<std::string_view> rewritten_;  // payloads with one put in another's place
};

}  // namespace wistmoor::proxy
