#include "proxy/request_forwarder.h"

#include <poll.h>

#include <algorithm>
#include <climits>

#include "common/text.h"
#include "proxy/message_view.h"
#include "proxy/request_metadata.h"

namespace wistmoor::proxy {
namespace {

// The one message kind that asks for a stream as long as the client wants
// it: nothing waits for its end, so the end of the input closes it.
constexpr std::string_view kListenMethod = "subscriptions/listen";

// A response stream that breaks off is asked for again this many times in
// a row without a new event before the message fails; the wait between
// attempts is the server's retry time, or this when it names none.
constexpr int kMaxFruitlessResumes = 3;
constexpr std::chrono::milliseconds kDefaultRetry{1000};
// The server's own stream is opened again after it ends: at its retry
// time, or after a wait that doubles up to the last while streams bring
// nothing.
constexpr std::chrono::milliseconds kMaxServerStreamWait{60000};

bool isSuccess(const ReplyRelay::Posted& posted) {
  return posted.status.ok() && posted.httpStatus >= 200 && posted.httpStatus < 300;
}

// The "result" member of a parsed response, when it has one.
template <class Json>
Json* resultOf(Json& response) {
  if (!response.is_object()) return nullptr;
  const auto result = response.find("result");
  return result == response.end() ? nullptr : &*result;
}

std::chrono::milliseconds retryOf(const ReplyRelay& reply, std::chrono::milliseconds fallback) {
  return reply.retryMs() >= 0 ? std::chrono::milliseconds(reply.retryMs()) : fallback;
}

}  // namespace

struct RequestForwarder::Message {
  std::string line;
  Done done;
  // Read only from lines that may be a handshake, a listen, or of a
  // stateless revision.
  std::string method;
  std::optional<std::string> statelessVersion;
  std::vector<HttpHeader> statelessHeaders;
  enum class Stage { ReadingKeyring, Ready, Posting, AwaitingRenewal, AwaitingResume } stage = Stage::ReadingKeyring;
  Credentials credentials;
  std::string sentSession;  // the session id it went out with
  bool resent = false;      // has gone once more in a renewed session
  Status notFound;          // the 404 it met, should the renewal fail
  bool closedWithInput = false;  // a listen whose input has ended: never posted
  std::unique_ptr<ReplyRelay> reply;
  HttpMulti::Id transfer = 0;
  // A response stream that broke off: when to ask for the rest, from where.
  Clock::time_point resumeAt;
  bool resumed = false;
  std::string resumedFrom;
  int fruitlessResumes = 0;
};

// The stream a session revision's server opens for messages of its own
// (GET on the endpoint), open while the input lasts.
struct RequestForwarder::ServerStream {
  Credentials credentials;
  std::unique_ptr<ReplyRelay> reply;
  HttpMulti::Id transfer = 0;
  std::optional<Clock::time_point> reopenAt;
  std::string resumedFrom;  // the event id it was last opened with
  std::chrono::milliseconds quietWait{kDefaultRetry};
};

// The handshake of a new session, for the message whose 404 began it.
struct RequestForwarder::Renewal {
  std::string initializeLine;  // as the client sent it, held for the POST
  Credentials credentials;
  bool sendInitialized = false;
  std::string forgotten;  // the session id the server no longer knows
  std::unique_ptr<ReplyRelay> reply;
};

RequestForwarder::RequestForwarder(std::string serverURL, SecretLookup& keyring, Output& out)
    : serverURL_(std::move(serverURL)), keyring_(keyring), out_(out) {}

RequestForwarder::~RequestForwarder() = default;

void RequestForwarder::forward(std::string line, Done done) {
  auto owned = std::make_unique<Message>();
  Message& message = *owned;
  message.line = std::move(line);
  message.done = std::move(done);
  // Only lines that can be part of the handshake, a listen, or of a
  // stateless revision are parsed: the others go out as they came, unread.
  if (message.line.find(kProtocolVersionMeta) != std::string::npos) {
    const auto parsed = nlohmann::json::parse(message.line, nullptr, /*allow_exceptions=*/false);
    if (const auto method = parsed.is_object() ? parsed.find("method") : parsed.end();
        method != parsed.end() && method->is_string()) {
      message.method = method->get<std::string>();
    }
    message.statelessVersion = statelessVersionOf(parsed);
    if (message.statelessVersion) {
      message.statelessHeaders = statelessHeaders(parsed, *message.statelessVersion, toolHeaders_);
    }
  } else if (message.line.find("initialize") != std::string::npos ||
             message.line.find(kListenMethod) != std::string::npos) {
    message.method = parseMessageView(message.line).method;
  }
  if (message.method == "initialize") initializeLine_ = message.line;
  if (message.method == "notifications/initialized") initializedSent_ = true;
  messages_.push_back(std::move(owned));

  // Read anew for every message, so a renewed or removed token counts at once.
  keyring_.start({kAccessTokenItem, kDeviceIdItem}, [this, &message](std::vector<SecretRead> secrets) {
    takeCredentials(message, std::move(secrets));
  });
}

Result<RequestForwarder::Credentials> RequestForwarder::credentialsFrom(std::vector<SecretRead> secrets) {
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

void RequestForwarder::takeCredentials(Message& message, std::vector<SecretRead> secrets) {
  auto credentials = credentialsFrom(std::move(secrets));
  if (!credentials) {
    finish(message, credentials.error());
  } else {
    message.credentials = std::move(credentials.value());
    message.stage = Message::Stage::Ready;
  }
  postReady();
}

void RequestForwarder::postReady() {
  if (renewal_) return;
  // finish() may remove the message at hand, so the next one is found first.
  for (auto it = messages_.begin(); it != messages_.end();) {
    Message& message = **it++;
    if (message.stage == Message::Stage::ReadingKeyring) return;
    if (message.stage != Message::Stage::Ready) continue;
    if (message.closedWithInput) {
      finish(message, {});
      continue;
    }
    post(message);
  }
}

void RequestForwarder::post(Message& message) {
  message.stage = Message::Stage::Posting;
  message.resumed = false;
  message.sentSession = sessionID_;
  if (message.reply) spareReplies_.push_back(std::move(message.reply));  // a resend
  message.reply = takeReply(inspectorFor(message));
  Exchange exchange;
  exchange.body = message.line;
  exchange.credentials = &message.credentials;
  exchange.statelessHeaders = message.statelessVersion ? &message.statelessHeaders : nullptr;
  exchange.isInitialize = message.method == "initialize";
  message.transfer = start(exchange, *message.reply,
                           [this, &message](Posted outcome) { posted(message, std::move(outcome)); });
}

ReplyRelay::Inspect RequestForwarder::inspectorFor(const Message& message) {
  if (message.method == "initialize" && !message.statelessVersion) {
    return [this](std::string_view response) {
      noteInitializeResult(response);
      return std::optional<std::string>();
    };
  }
  if (message.method == "tools/list" && message.statelessVersion) {
    return [this](std::string_view response) { return learnTools(response); };
  }
  return {};
}

void RequestForwarder::noteInitializeResult(std::string_view response) {
  const auto parsed = nlohmann::json::parse(response, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json* result = resultOf(parsed);
  if (!result || !result->is_object()) return;
  const auto version = result->find("protocolVersion");
  if (version == result->end() || !version->is_string()) return;
  const std::string& agreed = version->get_ref<const std::string&>();
  if (isSendableHeaderValue(agreed)) protocolVersion_ = agreed;
}

std::optional<std::string> RequestForwarder::learnTools(std::string_view response) {
  auto parsed = nlohmann::json::parse(response, nullptr, /*allow_exceptions=*/false);
  nlohmann::json* result = resultOf(parsed);
  if (!result) return std::nullopt;
  const std::vector<ToolHeaders::Rejected> rejected = toolHeaders_.learn(*result);
  if (rejected.empty()) return std::nullopt;
  for (const auto& tool : rejected) {
    logLine("[proxy] tool " + logExcerpt(tool.tool) + " left out of tools/list: " + logExcerpt(tool.reason));
  }
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpRequest RequestForwarder::requestFor(const Exchange& exchange) const {
  HttpRequest request;
  request.method = exchange.method;
  request.url = serverURL_;
  request.steadyBodyIdleTimeout = kStreamedBodySilence;
  if (exchange.method == "POST") {
    request.body = exchange.body;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream, application/json"}};
  } else {
    request.headers = {{"Accept", "text/event-stream"}};
  }
  const Credentials& credentials = *exchange.credentials;
  if (!credentials.accessToken.empty()) {
    request.headers.push_back({"Authorization", "Bearer " + credentials.accessToken});
  }
  // The device id identifies the user's machine, and the session id belongs
  // to this server: like the token, neither is sent on to another origin
  // when the server redirects there.
  if (!credentials.deviceId.empty()) {
    request.headers.push_back({"X-Device-ID", credentials.deviceId, /*sameOriginOnly=*/true});
  }
  const bool stateless = exchange.statelessHeaders != nullptr;
  if (stateless) {
    request.headers.insert(request.headers.end(), exchange.statelessHeaders->begin(),
                           exchange.statelessHeaders->end());
  } else {
    if (!sessionID_.empty()) request.headers.push_back({"Mcp-Session-Id", sessionID_, /*sameOriginOnly=*/true});
    if (!protocolVersion_.empty() && !exchange.isInitialize) {
      request.headers.push_back({std::string(kProtocolVersionHeader), protocolVersion_});
    }
  }
  if (!exchange.lastEventId.empty() && isSendableHeaderValue(exchange.lastEventId)) {
    request.headers.push_back({"Last-Event-ID", exchange.lastEventId});
  }
  return request;
}

HttpMulti::Id RequestForwarder::start(const Exchange& exchange, ReplyRelay& reply, OnPosted onPosted) {
  const bool stateless = exchange.statelessHeaders != nullptr;
  // Only the final reply reaches here: redirects are followed before it.
  auto onHead = [this, &reply, stateless](const HttpResponseHead& head) {
    // Taken whatever the status: a 401 or an error may carry a new session.
    // A value that no request could carry is not taken: the one held stays
    // in use, so the server can still hand out a replacement. A stateless
    // message has no session, whatever the reply says; nor does a reply
    // from where a redirect led hand out one for this server.
    if (auto session = head.header("Mcp-Session-Id");
        !stateless && head.fromRequestOrigin && session && !session->empty()) {
      if (isSendableHeaderValue(*session)) {
        sessionID_ = *session;
      } else {
        logLine("[proxy] session id not kept: it holds a CR, LF or NUL");
      }
    }
    return reply.onHead(head);
  };
  auto onChunk = [&reply, endAtResponse = exchange.endAtResponse](std::string_view chunk) {
    return reply.onChunk(chunk) && !(endAtResponse && reply.responded());
  };
  auto onDone = [&reply, onPosted = std::move(onPosted)](HttpTransfer::Outcome outcome) {
    onPosted(reply.finish(outcome));
  };
  return http_.start(requestFor(exchange), std::move(onHead), std::move(onChunk), std::move(onDone));
}

void RequestForwarder::posted(Message& message, Posted outcome) {
  message.transfer = 0;
  // A resumed stream that brought the response: ended here, so whatever
  // else of it came with the response is not an error.
  if (message.resumed && message.reply->responded()) return finish(message, {});
  const bool forgottenSession = outcome.httpStatus == 404 && !message.sentSession.empty() &&
                                !initializeLine_.empty() && !message.resent && !message.statelessVersion;
  if (!forgottenSession) {
    // The server's own JSON-RPC error, a refused version say, reaches the
    // assistant as the server wrote it; a 401 keeps the sign-in message.
    if (!outcome.status.ok() && outcome.httpStatus >= 400 && outcome.httpStatus != 401) {
      const MessageView view = parseMessageView(message.line);
      if (view.id && !view.id->is_null() && message.reply->relayServerError(*view.id)) return finish(message, {});
    }
    if (outcome.endedEarly) {
      const bool resumable = !message.statelessVersion && !message.reply->lastEventId().empty();
      if (resumable) {
        if (message.reply->lastEventId() != message.resumedFrom) message.fruitlessResumes = 0;
        if (message.fruitlessResumes < kMaxFruitlessResumes) {
          message.stage = Message::Stage::AwaitingResume;
          message.resumeAt = Clock::now() + retryOf(*message.reply, kDefaultRetry);
          return;
        }
      }
      std::string why = "the server's event stream ended before the response";
      if (!outcome.status.ok()) why += " (" + outcome.status.error().message + ")";
      return finish(message, Error{std::move(why)});
    }
    if (message.method == "notifications/initialized" && !message.statelessVersion && isSuccess(outcome)) {
      openServerStream(message.credentials);
    }
    return finish(message, std::move(outcome.status));
  }

  message.resent = true;
  message.notFound = std::move(outcome.status);
  message.stage = Message::Stage::AwaitingRenewal;
  if (renewal_) return;  // the handshake under way serves this one too
  if (message.sentSession != sessionID_) {
    // A new session came while it was out: it goes again in that one.
    message.stage = Message::Stage::Ready;
    post(message);
    return;
  }
  startRenewal(message);
}

void RequestForwarder::startRenewal(const Message& trigger) {
  renewal_ = std::make_unique<Renewal>();
  renewal_->forgotten = sessionID_;
  renewal_->credentials = trigger.credentials;
  renewal_->initializeLine = initializeLine_;
  renewal_->sendInitialized = initializedSent_ && trigger.method != "notifications/initialized";
  sessionID_.clear();
  // An initialize that met the 404 itself only needed to go without the id.
  if (trigger.method == "initialize") return endRenewal(true);
  renewal_->reply = std::make_unique<ReplyRelay>(out_, /*relay=*/false);
  renewal_->reply->reset([this](std::string_view response) {
    noteInitializeResult(response);
    return std::optional<std::string>();
  });
  Exchange exchange;
  exchange.body = renewal_->initializeLine;
  exchange.credentials = &renewal_->credentials;
  exchange.isInitialize = true;
  start(exchange, *renewal_->reply,
        [this](Posted step) { continueRenewal(std::move(step), /*initializeStep=*/true); });
}

void RequestForwarder::continueRenewal(Posted step, bool initializeStep) {
  if (!isSuccess(step)) return endRenewal(false);
  if (initializeStep && renewal_->sendInitialized) {
    renewal_->reply = std::make_unique<ReplyRelay>(out_, /*relay=*/false);
    Exchange exchange;
    exchange.body = kInitializedNotification;
    exchange.credentials = &renewal_->credentials;
    start(exchange, *renewal_->reply,
          [this](Posted next) { continueRenewal(std::move(next), /*initializeStep=*/false); });
    return;
  }
  // The new session gets its own server stream; the old one's has ended.
  if (renewal_->sendInitialized) openServerStream(renewal_->credentials);
  endRenewal(true);
}

void RequestForwarder::endRenewal(bool renewed) {
  const std::unique_ptr<Renewal> renewal = std::move(renewal_);
  if (renewed) {
    logLine("[proxy] session renewed: the server no longer knew the previous one");
  } else if (sessionID_.empty()) {
    // Without a new id the old one stays: the next message meets the 404
    // again and tries anew, where one sent without an id would never renew.
    sessionID_ = renewal->forgotten;
  }
  for (auto it = messages_.begin(); it != messages_.end();) {
    Message& message = **it++;
    if (message.stage != Message::Stage::AwaitingRenewal) continue;
    if (renewed) {
      message.stage = Message::Stage::Ready;
    } else {
      finish(message, std::move(message.notFound));
    }
  }
  postReady();
}

void RequestForwarder::finish(Message& message, Status status) {
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    if (it->get() != &message) continue;
    const std::unique_ptr<Message> done = std::move(*it);
    messages_.erase(it);
    if (done->transfer) http_.cancel(done->transfer);
    if (done->done) done->done(done->line, status);
    if (done->reply && spareReplies_.size() < kSpareReplies) spareReplies_.push_back(std::move(done->reply));
    return;
  }
}

std::unique_ptr<ReplyRelay> RequestForwarder::takeReply(ReplyRelay::Inspect inspect) {
  std::unique_ptr<ReplyRelay> reply;
  if (spareReplies_.empty()) {
    reply = std::make_unique<ReplyRelay>(out_, /*relay=*/true);
  } else {
    reply = std::move(spareReplies_.back());
    spareReplies_.pop_back();
  }
  reply->reset(std::move(inspect));
  return reply;
}

void RequestForwarder::resume(Message& message) {
  message.stage = Message::Stage::Posting;
  message.resumed = true;
  ++message.fruitlessResumes;
  message.transfer = startStreamGet(message.credentials, *message.reply, message.resumedFrom, /*endAtResponse=*/true,
                                    [this, &message](Posted outcome) { posted(message, std::move(outcome)); });
}

HttpMulti::Id RequestForwarder::startStreamGet(const Credentials& credentials, ReplyRelay& reply,
                                               std::string& resumedFrom, bool endAtResponse, OnPosted onPosted) {
  resumedFrom = reply.lastEventId();
  reply.resume();
  Exchange exchange;
  exchange.method = "GET";
  exchange.credentials = &credentials;
  exchange.lastEventId = resumedFrom;
  exchange.endAtResponse = endAtResponse;
  return start(exchange, reply, std::move(onPosted));
}

void RequestForwarder::openServerStream(const Credentials& credentials) {
  if (inputEnded_) return;
  if (serverStream_ && serverStream_->transfer) http_.cancel(serverStream_->transfer);
  serverStream_ = std::make_unique<ServerStream>();
  serverStream_->credentials = credentials;
  serverStream_->reply = std::make_unique<ReplyRelay>(out_, /*relay=*/true);
  serverStream_->reopenAt = Clock::now();
}

void RequestForwarder::serverStreamEnded(Posted outcome) {
  ServerStream& stream = *serverStream_;
  stream.transfer = 0;
  // 405: the server offers no stream of its own, which is fine. Another
  // refusal (a session it has forgotten, a token it takes no more) ends it
  // too; a renewed session opens its own.
  const bool opened = outcome.httpStatus >= 200 && outcome.httpStatus < 300;
  if (outcome.httpStatus == 405) return;
  if (!opened && outcome.httpStatus != 0) {
    logLine("[proxy] server stream closed: status " + std::to_string(outcome.httpStatus));
    return;
  }
  // It ended as streams do from time to time, or the network is down: it
  // is opened again after the server's retry time, or after a longer wait
  // each time one brought nothing, so that a server that closes it at once
  // is not asked every second.
  const bool broughtEvents = opened && stream.reply->lastEventId() != stream.resumedFrom;
  stream.reopenAt = Clock::now() + retryOf(*stream.reply, stream.quietWait);
  stream.quietWait = broughtEvents ? kDefaultRetry : std::min(stream.quietWait * 2, kMaxServerStreamWait);
}

std::optional<RequestForwarder::Clock::duration> RequestForwarder::startDue() {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  const auto consider = [&next](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (auto it = messages_.begin(); it != messages_.end();) {
    Message& message = **it++;
    if (message.stage != Message::Stage::AwaitingResume) continue;
    if (message.resumeAt <= now) {
      resume(message);
    } else {
      consider(message.resumeAt);
    }
  }
  if (serverStream_ && serverStream_->reopenAt) {
    ServerStream& stream = *serverStream_;
    if (*stream.reopenAt <= now) {
      stream.reopenAt.reset();
      stream.transfer = startStreamGet(stream.credentials, *stream.reply, stream.resumedFrom, /*endAtResponse=*/false,
                                       [this](Posted outcome) { serverStreamEnded(std::move(outcome)); });
    } else {
      consider(*stream.reopenAt);
    }
  }
  if (!next) return std::nullopt;
  return *next - now;
}

void RequestForwarder::endOfInput() {
  inputEnded_ = true;
  if (serverStream_) {
    if (serverStream_->transfer) http_.cancel(serverStream_->transfer);
    serverStream_.reset();
  }
  for (auto it = messages_.begin(); it != messages_.end();) {
    Message& message = **it++;
    if (message.method != kListenMethod) continue;
    if (message.stage == Message::Stage::Posting || message.stage == Message::Stage::Ready) {
      finish(message, {});
    } else {
      message.closedWithInput = true;  // ends when its turn comes
    }
  }
}

bool RequestForwarder::wait(int inputFd) {
  if (keyring_.busy()) keyring_.process();
  const SecretLookup::Wait bus = keyring_.wait();
  curl_waitfd extra[2];
  std::size_t count = 0;
  if (inputFd >= 0) extra[count++] = {inputFd, CURL_WAIT_POLLIN, 0};
  if (bus.fd >= 0) {
    short events = 0;
    if (bus.events & POLLIN) events |= CURL_WAIT_POLLIN;
    if (bus.events & POLLOUT) events |= CURL_WAIT_POLLOUT;
    extra[count++] = {bus.fd, events, 0};
  }
  // Nothing due from the keyring or a timer: the transfers and the input
  // say when.
  int timeoutMs = bus.timeoutMs();
  if (const auto due = startDue()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due).count();
    const int dueMs = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
  }
  http_.run(std::span(extra, count), timeoutMs < 0 ? INT_MAX : timeoutMs);
  if (keyring_.busy()) keyring_.process();

  // Asked of the input itself: an ended pipe shows as a hang-up, which the
  // multi handle's report on extra descriptors does not carry.
  if (inputFd < 0) return false;
  pollfd input{inputFd, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0;
}

}  // namespace wistmoor::proxy
