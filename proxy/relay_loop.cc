#include "proxy/relay_loop.h"

#include <exception>

#include "common/text.h"
#include "proxy/jsonrpc_error.h"
#include "proxy/message_view.h"

namespace wistmoor::proxy {
namespace {

void reportFailure(std::string_view line, const Status& status, Output& out) {
  if (status.ok()) return;
  // Only a failure needs the message's id and method; the happy path never
  // parses the line.
  const MessageView view = parseMessageView(line);
  // The method and the error (a server's body, say) are the peers' text:
  // escaped and cut, so each failure stays one readable log line.
  logLine("[proxy] " + logExcerpt(view.method) + " error: " + logExcerpt(status.error().message));
  if (view.id && (!view.id->is_null() || view.idTooDeep)) {
    out.writeLine(encodeJSONRPCError(*view.id, kInternalErrorCode, status.error().message));
  }
}

}  // namespace

int runRelayLoop(LineReader& input, Forwarder& forwarder, Output& out) {
  const Forwarder::Done done = [&out](std::string_view line, Status status) { reportFailure(line, status, out); };
  bool reading = true;
  int exitStatus = 0;
  for (;;) {
    // Every whole line read so far goes out at once, up to the bound.
    while (reading && forwarder.inFlight() < kMaxInFlight) {
      std::optional<LineReader::Next> next = input.take();
      if (!next) break;
      if (next->status != LineReader::Status::Line) {
        if (next->status == LineReader::Status::Error) {
          logLine("[proxy] stdin error: " + next->error);
          exitStatus = 1;
        }
        reading = false;
        forwarder.endOfInput();
        break;
      }
      if (trimSpace(next->line).empty()) continue;
      try {
        forwarder.forward(std::string(next->line), done);
      } catch (const std::exception& e) {
        // Out of memory on a huge line, say: this message fails, the relay
        // goes on.
        reportFailure(next->line, Error{e.what()}, out);
      }
    }
    if (!reading && forwarder.inFlight() == 0) return exitStatus;

    const bool wantInput = reading && forwarder.inFlight() < kMaxInFlight;
    bool readable = false;
    try {
      readable = forwarder.wait(wantInput ? input.fd() : -1);
    } catch (const std::exception& e) {
      logLine(std::string("[proxy] internal error: ") + e.what());
    }
    if (wantInput && readable) input.fill();
  }
}

}  // namespace wistmoor::proxy
