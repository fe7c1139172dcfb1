#include "proxy/request_forwarder.h"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "proxy/jsonrpc_error.h"

namespace wistmoor::proxy {

RequestForwarder::RequestForwarder(std::string serverURL, SecretLookup& keyring, Output& out)
    : serverURL_(std::move(serverURL)),
      keyring_(keyring),
      out_(out),
      events_([this](std::span<const std::string_view> payloads) { out_.writeLines(payloads); }) {}

void RequestForwarder::dropReply() {
  body_.clear();
  events_.reset();
}

Status RequestForwarder::forwardToServer(std::string_view body) {
  // On every way out, an exception included: nothing of this reply is left
  // for the next, and a large reply's memory goes back now.
  struct DropReply {
    RequestForwarder& forwarder;
    ~DropReply() { forwarder.dropReply(); }
  } dropOnExit{*this};

  // Read anew for every message, so a renewed or removed token counts at once.
  auto credentials = readCredentials();
  if (!credentials) return credentials.error();

  // Only lines that can be part of the handshake are parsed: the others go
  // out as they came, unread.
  std::string method;
  if (body.find("initialize") != std::string_view::npos) method = parseMessageView(body).method;
  if (method == "initialize") initializeLine_ = std::string(body);
  if (method == "notifications/initialized") initializedSent_ = true;

  const bool carriedSession = !sessionID_.empty();
  Posted posted = post(body, credentials.value(), /*relay=*/true);
  if (posted.httpStatus != 404 || !carriedSession || initializeLine_.empty()) return posted.status;

  dropReply();
  const std::string forgotten = sessionID_;
  if (!renewSession(credentials.value(), method)) {
    // Without a new id the old one stays: the next message meets the 404
    // again and tries anew, where one sent without an id would never renew.
    if (sessionID_.empty()) sessionID_ = forgotten;
    return posted.status;
  }
  logLine("[proxy] session renewed: the server no longer knew the previous one");
  dropReply();
  return post(body, credentials.value(), /*relay=*/true).status;
}

Result<RequestForwarder::Credentials> RequestForwarder::readCredentials() {
  auto secrets = keyring_.lookup({kAccessTokenItem, kDeviceIdItem});
  SecretRead& token = secrets[0];
  SecretRead& device = secrets[1];
  switch (token.state) {
    case SecretRead::State::NoAnswer:
      // Sending without the token would only earn a 401 and tell a signed-in
      // user to sign in again.
      return Error{"keyring: the keyring did not answer (" + token.failure + "); nothing was sent"};
    case SecretRead::State::TooLarge:
      return Error{"keyring: the access token is larger than " + std::to_string(kMaxSecretBytes) +
                   " bytes; nothing was sent"};
    case SecretRead::State::Found:
    case SecretRead::State::Missing:
      break;
  }
  // The device id is optional: whatever kept it from being read, the
  // request goes without it.
  Credentials credentials;
  if (token.state == SecretRead::State::Found) credentials.accessToken = std::move(token.value);
  if (device.state == SecretRead::State::Found) credentials.deviceId = std::move(device.value);
  return credentials;
}

bool RequestForwarder::renewSession(const Credentials& credentials, std::string_view method) {
  sessionID_.clear();
  if (method != "initialize") {
    const Posted initialized = post(initializeLine_, credentials, /*relay=*/false);
    if (!initialized.status.ok() || initialized.httpStatus < 200 || initialized.httpStatus >= 300) return false;
    dropReply();
    if (initializedSent_ && method != "notifications/initialized") {
      const Posted notified = post(kInitializedNotification, credentials, /*relay=*/false);
      if (!notified.status.ok() || notified.httpStatus < 200 || notified.httpStatus >= 300) return false;
      dropReply();
    }
  }
  // An initialize that met the 404 itself only needed to go without the id.
  return true;
}

RequestForwarder::Posted RequestForwarder::post(std::string_view body, const Credentials& credentials,
                                                bool relay) {
  HttpRequest request;
  request.method = "POST";
  request.url = serverURL_;
  request.body = body;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "text/event-stream, application/json"}};
  if (!credentials.accessToken.empty()) {
    request.headers.push_back({"Authorization", "Bearer " + credentials.accessToken});
  }
  // The device id identifies the user's machine, and the session id belongs
  // to this server: like the token, neither is sent on to another origin
  // when the server redirects there.
  if (!credentials.deviceId.empty()) {
    request.headers.push_back({"X-Device-ID", credentials.deviceId, /*sameOriginOnly=*/true});
  }
  if (!sessionID_.empty()) request.headers.push_back({"Mcp-Session-Id", sessionID_, /*sameOriginOnly=*/true});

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
    if (relay && (mode == Mode::Plain || mode == Mode::ServerError)) {
      // Room for the whole body at once: one mapping, no remapping on the way.
      if (const auto length = head.header("Content-Length")) {
        collected.reserve(std::min<std::size_t>(std::strtoull(length->c_str(), nullptr, 10), 1u << 30));
      }
    }
    // A reply meant for nobody is still read when it is one, not an error.
    const bool wanted = relay ? mode != Mode::Unauthorized && mode != Mode::Accepted
                              : mode == Mode::EventStream || mode == Mode::Plain;
    return wanted ? HttpClient::BodyAction::Deliver : HttpClient::BodyAction::Discard;
  };
  const auto onChunk = [&](std::string_view chunk) {
    if (!relay) {
      // A reply meant for nobody (a renewed session's initialize) is read to
      // its end, so the server sees it taken, but none of it is kept.
      return true;
    }
    if (mode == Mode::EventStream) {
      events_.feed(chunk);
    } else {
      collected.append(chunk);
    }
    return true;
  };

  const auto result = http_.stream(request, onHead, onChunk);
  const auto posted = [&status](Status outcome) { return Posted{std::move(outcome), status}; };
  if (const auto* error = std::get_if<HttpError>(&result)) {
    switch (error->kind) {
      case HttpError::Kind::InvalidUrl:
        return posted(Error{"create request: " + error->message});
      case HttpError::Kind::Transport:
        return posted(Error{"http: " + error->message});
      case HttpError::Kind::BodyRead:
        if (mode == Mode::EventStream) return posted(Error{error->message});
        if (mode == Mode::Plain) return posted(Error{"read response: " + error->message});
        break;  // an error status uses whatever part of its body arrived
    }
  }

  switch (mode) {
    case Mode::Unauthorized:
      return posted(Error{std::string(kUnauthorizedMessage)});
    case Mode::Accepted:
      return posted({});
    case Mode::ServerError:
      return posted(Error{"server error (" + std::to_string(status) + "): " + std::string(collected.view())});
    case Mode::EventStream:
      if (relay) events_.finish();
      return posted({});
    case Mode::Plain:
      if (!relay || collected.empty()) return posted({});
      if (collected.view().back() == '\n') {
        out_.write(collected.view());
      } else {
        out_.writeLine(collected.view());
      }
      return posted({});
  }
  return posted({});
}

}  // namespace wistmoor::proxy
