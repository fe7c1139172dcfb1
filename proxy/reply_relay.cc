#include "proxy/reply_relay.h"

#include <algorithm>
#include <cstdlib>

namespace wistmoor::proxy {

ReplyRelay::ReplyRelay(Output& out, bool relay)
    : out_(out),
      relay_(relay),
      events_([this](std::span<const std::string_view> payloads) { out_.writeLines(payloads, events_.lendable()); }) {}

void ReplyRelay::reset() {
  mode_ = Mode::Plain;
  status_ = 0;
  body_.clear();
  events_.reset();
}

HttpClient::BodyAction ReplyRelay::onHead(const HttpResponseHead& head) {
  status_ = head.status;
  if (status_ == 401) {
    mode_ = Mode::Unauthorized;
  } else if (status_ == 202) {
    mode_ = Mode::Accepted;
  } else if (status_ >= 400) {
    mode_ = Mode::ServerError;
  } else if (head.header("Content-Type").value_or("").find("text/event-stream") != std::string::npos) {
    mode_ = Mode::EventStream;
  } else {
    mode_ = Mode::Plain;
  }
  if (relay_ && (mode_ == Mode::Plain || mode_ == Mode::ServerError)) {
    // Room for the whole body at once: one mapping, no remapping on the way.
    if (const auto length = head.header("Content-Length")) {
      body_.reserve(std::min<std::size_t>(std::strtoull(length->c_str(), nullptr, 10), 1u << 30));
    }
  }
  // A reply meant for nobody is still read when it is one, not an error.
  const bool wanted = relay_ ? mode_ != Mode::Unauthorized && mode_ != Mode::Accepted
                             : mode_ == Mode::EventStream || mode_ == Mode::Plain;
  return wanted ? HttpClient::BodyAction::Deliver : HttpClient::BodyAction::Discard;
}

bool ReplyRelay::onChunk(std::string_view chunk) {
  // A reply meant for nobody is read to its end, so the server sees it
  // taken, but none of it is kept.
  if (!relay_) return true;
  if (mode_ == Mode::EventStream) {
    events_.feed(chunk);
  } else {
    body_.append(chunk);
  }
  return true;
}

ReplyRelay::Posted ReplyRelay::finish(const HttpTransfer::Outcome& outcome) {
  const auto posted = [this](Status status) { return Posted{std::move(status), status_}; };
  if (const auto* error = std::get_if<HttpError>(&outcome)) {
    switch (error->kind) {
      case HttpError::Kind::InvalidUrl:
        return posted(Error{"create request: " + error->message});
      case HttpError::Kind::Transport:
        return posted(Error{"http: " + error->message});
      case HttpError::Kind::BodyRead:
        if (mode_ == Mode::EventStream) return posted(Error{error->message});
        if (mode_ == Mode::Plain) return posted(Error{"read response: " + error->message});
        break;  // an error status uses whatever part of its body arrived
    }
  }

  switch (mode_) {
    case Mode::Unauthorized:
      return posted(Error{std::string(kUnauthorizedMessage)});
    case Mode::Accepted:
      return posted({});
    case Mode::ServerError:
      return posted(Error{"server error (" + std::to_string(status_) + "): " + std::string(body_.view())});
    case Mode::EventStream:
      if (relay_) events_.finish();
      return posted({});
    case Mode::Plain:
      if (!relay_ || body_.empty()) return posted({});
      if (body_.view().back() == '\n') {
        out_.write(body_.view(), body_.lendable());
      } else {
        out_.writeLine(body_.view(), body_.lendable());
      }
      return posted({});
  }
  return posted({});
}

}  // namespace wistmoor::proxy
