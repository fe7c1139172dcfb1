#include "proxy/request_forwarder.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "proxy/event_stream.h"

namespace wistmoor::proxy {
namespace {

// A large reply is written into memory that nothing has touched yet. Asking
// for huge pages there turns thousands of page faults into a few, which is
// most of the cost of holding a reply of many megabytes. Only advice: where
// the kernel does not follow it, nothing changes.
void preferHugePages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

RequestForwarder::RequestForwarder(std::string serverURL, SecretLookup& keyring, Output& out)
    : serverURL_(std::move(serverURL)), keyring_(keyring), out_(out) {}

Status RequestForwarder::forwardToServer(std::string_view body) {
  // Read anew for every message, so a renewed or removed token counts at once.
  const auto secrets = keyring_.read({kAccessTokenItem, kDeviceIdItem});
  const std::string& accessToken = secrets[0];
  const std::string& deviceId = secrets[1];

  HttpRequest request;
  request.method = "POST";
  request.url = serverURL_;
  request.body = body;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "text/event-stream, application/json"}};
  if (!accessToken.empty()) request.headers.push_back({"Authorization", "Bearer " + accessToken});
  if (!deviceId.empty()) request.headers.push_back({"X-Device-ID", deviceId});
  if (!sessionID_.empty()) request.headers.push_back({"Mcp-Session-Id", sessionID_});

  enum class Mode { Unauthorized, Accepted, ServerError, EventStream, Plain } mode = Mode::Plain;
  long status = 0;
  std::string collected;  // the error body, or the plain reply
  // The data lines completed by one piece of the stream go out in one write.
  std::string ready;
  EventStreamRelay events([&ready](std::string_view payload) {
    ready.append(payload);
    ready.push_back('\n');
  });
  const auto flushEvents = [&] {
    if (ready.empty()) return;
    out_.write(ready);
    ready.clear();
  };

  const auto onHead = [&](const HttpResponseHead& head) {
    // Taken whatever the status: a 401 or an error may carry a new session.
    // A value that no request could carry is not taken: the one held stays
    // in use, so the server can still hand out a replacement.
    if (auto session = head.header("Mcp-Session-Id"); session && !session->empty()) {
      if (session->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
        sessionID_ = *session;
      } else {
        logLine("[proxy] session id not kept: it holds a CR, LF or NUL");
      }
    }
    status = head.status;
    if (status == 401) {
      mode = Mode::Unauthorized;
    } else if (status == 202) {
      mode = Mode::Accepted;
    } else if (status >= 400) {
      mode = Mode::ServerError;
    } else if (head.header("Content-Type").value_or("").find("text/event-stream") != std::string::npos) {
      mode = Mode::EventStream;
    } else {
      mode = Mode::Plain;
    }
    if (mode == Mode::Plain || mode == Mode::ServerError) {
      // Saves the copies of a growing buffer on large replies.
      if (const auto length = head.header("Content-Length")) {
        collected.reserve(std::min<std::size_t>(std::strtoull(length->c_str(), nullptr, 10), 1u << 30));
        if (collected.capacity() >= (8u << 20)) preferHugePages(collected.data(), collected.capacity());
      }
    }
    const bool wanted = mode != Mode::Unauthorized && mode != Mode::Accepted;
    return wanted ? HttpClient::BodyAction::Deliver : HttpClient::BodyAction::Discard;
  };
  const auto onChunk = [&](std::string_view chunk) {
    if (mode == Mode::EventStream) {
      events.feed(chunk);
      flushEvents();
    } else {
      collected.append(chunk);
    }
    return true;
  };

  const auto result = http_.stream(request, onHead, onChunk);
  if (const auto* error = std::get_if<HttpError>(&result)) {
    switch (error->kind) {
      case HttpError::Kind::InvalidUrl:
        return Error{"create request: " + error->message};
      case HttpError::Kind::Transport:
        return Error{"http: " + error->message};
      case HttpError::Kind::BodyRead:
        if (mode == Mode::EventStream) return Error{error->message};
        if (mode == Mode::Plain) return Error{"read response: " + error->message};
        break;  // an error status uses whatever part of its body arrived
    }
  }

  switch (mode) {
    case Mode::Unauthorized:
      return Error{std::string(kUnauthorizedMessage)};
    case Mode::Accepted:
      return {};
    case Mode::ServerError:
      return Error{"server error (" + std::to_string(status) + "): " + collected};
    case Mode::EventStream:
      events.finish();
      flushEvents();
      return {};
    case Mode::Plain:
      if (collected.empty()) return {};
      if (collected.back() == '\n') {
        out_.write(collected);
      } else {
        out_.writeLine(collected);
      }
      return {};
  }
  return {};
}

}  // namespace wistmoor::proxy
