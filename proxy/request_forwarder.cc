#include "proxy/request_forwarder.h"

#include <algorithm>
#include <cstdlib>
#include <variant>

namespace wistmoor::proxy {

RequestForwarder::RequestForwarder(std::string serverURL, SecretLookup& keyring, Output& out)
    : serverURL_(std::move(serverURL)),
      keyring_(keyring),
      out_(out),
      events_([this](std::span<const std::string_view> payloads) { out_.writeLines(payloads); }) {}

Status RequestForwarder::forwardToServer(std::string_view body) {
  // On every way out, an exception included: nothing of this reply is left
  // for the next, and a large reply's memory goes back now.
  struct DropReply {
    RequestForwarder& forwarder;
    ~DropReply() {
      forwarder.body_.clear();
      forwarder.events_.reset();
    }
  } dropReply{*this};
  return exchange(body);
}

Status RequestForwarder::exchange(std::string_view body) {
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
  // The device id identifies the user's machine: like the token, it is not
  // sent on to another origin when the server redirects there.
  if (!deviceId.empty()) request.headers.push_back({"X-Device-ID", deviceId, /*sameOriginOnly=*/true});
  if (!sessionID_.empty()) request.headers.push_back({"Mcp-Session-Id", sessionID_});

  enum class Mode { Unauthorized, Accepted, ServerError, EventStream, Plain } mode = Mode::Plain;
  long status = 0;
  ByteBuffer& collected = body_;

  // Only the final reply reaches here: redirects are followed before it.
  const auto onHead = [&](const HttpResponseHead& head) {
    // Taken whatever the status: a 401 or an error may carry a new session.
    // A value that no request could carry is not taken: the one held stays
    // in use, so the server can still hand out a replacement.
    if (auto session = head.header("Mcp-Session-Id"); session && !session->empty()) {
      if (isSendableHeaderValue(*session)) {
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
      // Room for the whole body at once: one mapping, no remapping on the way.
      if (const auto length = head.header("Content-Length")) {
        collected.reserve(std::min<std::size_t>(std::strtoull(length->c_str(), nullptr, 10), 1u << 30));
      }
    }
    const bool wanted = mode != Mode::Unauthorized && mode != Mode::Accepted;
    return wanted ? HttpClient::BodyAction::Deliver : HttpClient::BodyAction::Discard;
  };
  const auto onChunk = [&](std::string_view chunk) {
    if (mode == Mode::EventStream) {
      events_.feed(chunk);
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
      return Error{"server error (" + std::to_string(status) + "): " + std::string(collected.view())};
    case Mode::EventStream:
      events_.finish();
      return {};
    case Mode::Plain:
      if (collected.empty()) return {};
      if (collected.view().back() == '\n') {
        out_.write(collected.view());
      } else {
        out_.writeLine(collected.view());
      }
      return {};
  }
  return {};
}

}  // namespace wistmoor::proxy
