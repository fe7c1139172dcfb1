#include "proxy/relay_loop.h"

#include <exception>

#include "common/text.h"
#include "proxy/jsonrpc_error.h"

namespace wistmoor::proxy {

int runRelayLoop(LineReader& input, const Forward& forward, Output& out) {
  for (;;) {
    const LineReader::Next next = input.next();
    if (next.status == LineReader::Status::End) return 0;
    if (next.status == LineReader::Status::Error) {
      logLine("[proxy] stdin error: " + next.error);
      return 1;
    }
    if (trimSpace(next.line).empty()) continue;

    Status status;
    try {
      status = forward(next.line);
    } catch (const std::exception& e) {
      // Out of memory on a huge reply, say: this message fails, the relay goes on.
      status = Error{e.what()};
    }
    if (status.ok()) continue;

    // Only a failure needs the message's id and method; the happy path never
    // parses the line.
    const MessageView view = parseMessageView(next.line);
    // The method and the error (a server's body, say) are the peers' text:
    // escaped and cut, so each failure stays one readable log line.
    logLine("[proxy] " + logExcerpt(view.method) + " error: " + logExcerpt(status.error().message));
    if (view.id && (!view.id->is_null() || view.idTooDeep)) {
      out.writeLine(encodeJSONRPCError(*view.id, kInternalErrorCode, status.error().message));
    }
  }
}

}  // namespace wistmoor::proxy
