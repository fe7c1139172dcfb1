#include "proxy/reply_relay.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "proxy/message_kind.h"

namespace wistmoor::proxy {

ReplyRelay::ReplyRelay(Output& out, bool relay)
    : out_(out),
      relay_(relay),
      events_([this](std::span<const std::string_view> payloads) { emitEvents(payloads); }) {}

ReplyRelay::~ReplyRelay() { endStreamedBody(); }

void ReplyRelay::writeStreamedBody(bool all) {
  // Written in large steps, which cost the reader few wake-ups, straight
  // from the held body, which a pipe takes by reference.
  const std::string_view unwritten = body_.view().substr(streamedBytes_);
  if (unwritten.empty() || (!all && unwritten.size() < kStreamedStep)) return;
  out_.appendToLine(unwritten, body_.lendable());
  streamedBytes_ = body_.size();
}

void ReplyRelay::endStreamedBody() {
  if (!streaming_) return;
  writeStreamedBody(/*all=*/true);
  streaming_ = false;
  streamedBytes_ = 0;
  out_.closeLine();
}

void ReplyRelay::reset(Inspect inspect) {
  endStreamedBody();
  inspect_ = std::move(inspect);
  mode_ = Mode::Plain;
  status_ = 0;
  responded_ = false;
  errorBodyCut_ = false;
  body_.clear();
  events_.reset();
}

void ReplyRelay::resume() {
  endStreamedBody();
  mode_ = Mode::Plain;
  status_ = 0;
  errorBodyCut_ = false;
  body_.clear();
  events_.resetLine();
}

std::optional<std::string> ReplyRelay::inspected(std::string_view response) {
  responded_ = true;
  return inspect_ ? inspect_(response) : std::nullopt;
}

void ReplyRelay::emitEvents(std::span<const std::string_view> payloads) {
  // Until the response has come, each payload is asked whether it is the
  // one; that costs the bytes up to its first member that tells.
  std::optional<std::string> replacement;
  std::size_t replaced = payloads.size();
  for (std::size_t i = 0; i < payloads.size() && !responded_; ++i) {
    if (!isResponse(payloads[i])) continue;
    replacement = inspected(payloads[i]);
    if (replacement) replaced = i;
  }
  if (!relay_) return;
  if (!replacement) return out_.writeLines(payloads, events_.lendable());
  rewritten_.assign(payloads.begin(), payloads.end());
  rewritten_[replaced] = *replacement;
  out_.writeLines(rewritten_);
  rewritten_.clear();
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
  if (relay_ && mode_ == Mode::Plain) {
    const auto length = head.header("Content-Length");
    const std::size_t announced = length ? std::strtoull(length->c_str(), nullptr, 10) : 0;
    // Room for the whole body at once: one mapping, no remapping on the way.
    // Only as much as is likely to come: the header is the server's word,
    // and more room is made as the bytes arrive.
    body_.reserve(std::min(announced, kMaxReservedBody));
    if (announced >= kStreamedBodyFrom && status_ >= 200 && status_ < 300 && !inspect_ && !out_.lineOpen()) {
      streaming_ = true;
      out_.openLine();
      return HttpClient::BodyAction::DeliverSteadily;
    }
  }
  // A reply meant for nobody is still read when it is one, not an error.
  const bool wanted = relay_ ? mode_ != Mode::Unauthorized && mode_ != Mode::Accepted
                             : mode_ == Mode::EventStream || mode_ == Mode::Plain;
  return wanted ? HttpClient::BodyAction::Deliver : HttpClient::BodyAction::Discard;
}

bool ReplyRelay::onChunk(std::string_view chunk) {
  // A reply meant for nobody is read to its end, so the server sees it
  // taken, but none of it is kept unless someone looks at its response.
  if (!relay_ && !inspect_) return true;
  if (streaming_) {
    body_.append(chunk);
    writeStreamedBody(/*all=*/false);
  } else if (mode_ == Mode::EventStream) {
    events_.feed(chunk);
  } else if (mode_ != Mode::ServerError || body_.size() < kMaxErrorBody) {
    // An error body is read to its end but kept only up to a bound: it is
    // quoted, not relayed, unless it is a JSON-RPC error, which is small.
    body_.append(mode_ == Mode::ServerError ? chunk.substr(0, kMaxErrorBody - body_.size()) : chunk);
  } else {
    errorBodyCut_ = true;
  }
  return true;
}

ReplyRelay::Posted ReplyRelay::finish(const HttpTransfer::Outcome& outcome) {
  const auto posted = [this](Status status) {
    return Posted{std::move(status), status_, mode_ == Mode::EventStream && !responded_};
  };
  // A body written as it came is ended first, whole or not, so that an
  // error reply after it stands on a line of its own.
  const bool streamed = streaming_;
  endStreamedBody();
  if (!outcome.ok()) {
    const HttpError& error = outcome.error();
    switch (error.kind) {
      case HttpError::Kind::InvalidUrl:
        return posted(Error{"create request: " + error.message});
      case HttpError::Kind::Transport:
        return posted(Error{"http: " + error.message});
      case HttpError::Kind::BodyRead:
        if (mode_ == Mode::EventStream) return posted(Error{error.message});
        if (mode_ == Mode::Plain) return posted(Error{"read response: " + error.message});
        break;  // an error status uses whatever part of its body arrived
    }
  }

  switch (mode_) {
    case Mode::Unauthorized:
      return posted(Error{std::string(kUnauthorizedMessage)});
    case Mode::Accepted:
      return posted({});
    case Mode::ServerError:
      return posted(Error{"server error (" + std::to_string(status_) + "): " + quotedErrorBody()});
    case Mode::EventStream:
      events_.finish();
      return posted({});
    case Mode::Plain: {
      if (streamed) {
        responded_ = true;
        return posted({});
      }
      if (body_.empty()) return posted({});
      std::string_view body = body_.view();
      const bool endsLine = body.back() == '\n';
      if (endsLine) body.remove_suffix(1);
      const std::optional<std::string> replacement = inspected(body);
      if (!relay_) return posted({});
      if (replacement) {
        out_.writeLine(*replacement);
      } else if (endsLine) {
        out_.write(body_.view(), body_.lendable());
      } else {
        out_.writeLine(body, body_.lendable());
      }
      return posted({});
    }
  }
  return posted({});
}

// An assistant may refuse a reply line of many megabytes (64 KiB is a
// common limit): the message quotes the start of the body, cut at a whole
// character, and says how much there was.
std::string ReplyRelay::quotedErrorBody() const {
  const std::string_view body = body_.view();
  if (body.size() <= kQuotedErrorBytes && !errorBodyCut_) return std::string(body);
  std::size_t cut = std::min(kQuotedErrorBytes, body.size());
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "… (cut; the body was " +
         (errorBodyCut_ ? "over " + std::to_string(kMaxErrorBody) : std::to_string(body.size())) + " bytes)";
}

bool ReplyRelay::relayServerError(const nlohmann::json& requestId) {
  if (mode_ != Mode::ServerError || !relay_ || errorBodyCut_) return false;
  const nlohmann::json body = nlohmann::json::parse(body_.view(), nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return false;
  const auto error = body.find("error");
  const auto id = body.find("id");
  if (error == body.end() || !error->is_object() || id == body.end() || *id != requestId) return false;
  // One message, one line: a body written over several lines is written
  // anew in one.
  std::string_view text = trimSpace(body_.view());
  if (text.find('\n') == std::string_view::npos) {
    out_.writeLine(text);
  } else {
    out_.writeLine(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return true;
}

}  // namespace wistmoor::proxy
