#include "proxy/request_forwarder.h"

#include <poll.h>

#include <climits>

#include "proxy/jsonrpc_error.h"

namespace wistmoor::proxy {
namespace {

// The one message kind that asks for a stream as long as the client wants
// it: nothing waits for its end, so the end of the input closes it.
constexpr std::string_view kListenMethod = "subscriptions/listen";

bool isSuccess(const ReplyRelay::Posted& posted) {
  return posted.status.ok() && posted.httpStatus >= 200 && posted.httpStatus < 300;
}

}  // namespace

struct RequestForwarder::Message {
  std::string line;
  Done done;
  std::string method;  // read only from lines that may be a handshake or a listen
  enum class Stage { ReadingKeyring, Ready, Posting, AwaitingRenewal } stage = Stage::ReadingKeyring;
  Credentials credentials;
  std::string sentSession;  // the session id it went out with
  bool resent = false;      // has gone once more in a renewed session
  Status notFound;          // the 404 it met, should the renewal fail
  bool closedWithInput = false;  // a listen whose input has ended: never posted
  std::unique_ptr<ReplyRelay> reply;
  HttpMulti::Id transfer = 0;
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
  // Only lines that can be part of the handshake, or a listen, are parsed:
  // the others go out as they came, unread.
  if (message.line.find("initialize") != std::string::npos ||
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
  message.sentSession = sessionID_;
  if (message.reply) spareReplies_.push_back(std::move(message.reply));  // a resend
  message.reply = takeReply();
  message.transfer = startPost(message.line, message.credentials, *message.reply,
                               [this, &message](Posted outcome) { posted(message, std::move(outcome)); });
}

HttpMulti::Id RequestForwarder::startPost(std::string_view body, const Credentials& credentials, ReplyRelay& reply,
                                          OnPosted onPosted) {
  HttpRequest request;
  request.method = "POST";
  request.url = serverURL_;
  request.body = body;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream, application/json"}};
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

  // Only the final reply reaches here: redirects are followed before it.
  auto onHead = [this, &reply](const HttpResponseHead& head) {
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
    return reply.onHead(head);
  };
  auto onChunk = [&reply](std::string_view chunk) { return reply.onChunk(chunk); };
  auto onDone = [&reply, onPosted = std::move(onPosted)](HttpTransfer::Outcome outcome) {
    onPosted(reply.finish(outcome));
  };
  return http_.start(request, std::move(onHead), std::move(onChunk), std::move(onDone));
}

void RequestForwarder::posted(Message& message, Posted outcome) {
  message.transfer = 0;
  const bool forgottenSession =
      outcome.httpStatus == 404 && !message.sentSession.empty() && !initializeLine_.empty() && !message.resent;
  if (!forgottenSession) return finish(message, std::move(outcome.status));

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
  startPost(renewal_->initializeLine, renewal_->credentials, *renewal_->reply,
            [this](Posted step) { continueRenewal(std::move(step), /*initializeStep=*/true); });
}

void RequestForwarder::continueRenewal(Posted step, bool initializeStep) {
  if (!isSuccess(step)) return endRenewal(false);
  if (initializeStep && renewal_->sendInitialized) {
    renewal_->reply = std::make_unique<ReplyRelay>(out_, /*relay=*/false);
    startPost(kInitializedNotification, renewal_->credentials, *renewal_->reply,
              [this](Posted next) { continueRenewal(std::move(next), /*initializeStep=*/false); });
    return;
  }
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

std::unique_ptr<ReplyRelay> RequestForwarder::takeReply() {
  if (spareReplies_.empty()) return std::make_unique<ReplyRelay>(out_, /*relay=*/true);
  std::unique_ptr<ReplyRelay> reply = std::move(spareReplies_.back());
  spareReplies_.pop_back();
  reply->reset();
  return reply;
}

void RequestForwarder::endOfInput() {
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
  // Nothing due from the keyring: the transfers and the input say when.
  const int timeoutMs = bus.timeoutMs();
  http_.run(std::span(extra, count), timeoutMs < 0 ? INT_MAX : timeoutMs);
  if (keyring_.busy()) keyring_.process();

  // Asked of the input itself: an ended pipe shows as a hang-up, which the
  // multi handle's report on extra descriptors does not carry.
  if (inputFd < 0) return false;
  pollfd input{inputFd, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0;
}

}  // namespace wistmoor::proxy
