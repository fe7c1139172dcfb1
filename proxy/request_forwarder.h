// Posts each JSON-RPC message to the remote MCP endpoint and relays its
// reply to standard output as it arrives, many messages at once: the
// keyring read of each and its POST run side by side on one event loop
// (common/secret_lookup.h, common/http_multi.h).
//
// What each MCP revision asks of the HTTP client is added here. In the
// session revisions (2025-03-26 to 2025-11-25): the server's session id
// carried from one message to the next, a new session opened when the
// server has forgotten the one it gave, the version that initialize agreed
// on sent with every later request, the server's own stream (a GET) opened
// once the session is initialized, and a response stream that ends early
// resumed from its last event id. In the stateless revisions (2026-07-28
// on), each message names its version itself: it goes without a session,
// with the headers mirrored from its body (proxy/request_metadata.h).
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_multi.h"
#include "common/result.h"
#include "common/secret_lookup.h"
#include "proxy/output.h"
#include "proxy/relay_loop.h"
#include "proxy/reply_relay.h"
#include "proxy/tool_headers.h"

namespace wistmoor::proxy {

// The keyring items the proxy reads for every message.
inline const SecretKey kAccessTokenItem{"com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token"};
inline const SecretKey kDeviceIdItem{"com.zornik.platform", "device"};

// Sent again after a renewed session's initialize when the client had sent it.
inline constexpr std::string_view kInitializedNotification =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class RequestForwarder : public Forwarder {
 public:
  RequestForwarder(std::string serverURL, SecretLookup& keyring, Output& out);
  ~RequestForwarder() override;

  // Sends the line's bytes unchanged, with the token and device id read
  // from the keyring for this message; nothing is sent when the keyring
  // did not answer. Messages go out in the order they were taken.
  //
  // A 404 to a message sent with a session id means the server no longer
  // knows that session: the client's own initialize is sent again without
  // one (its reply goes to nobody), then notifications/initialized if the
  // client had sent it, then the message once more. Messages that meet the
  // same 404 meanwhile, and those taken meanwhile, wait for that one
  // handshake. At most once per message; a handshake that fails leaves the
  // 404 as the message's error and the old id in place, so the next
  // message tries again.
  void forward(std::string line, Done done) override;
  bool wait(int inputFd) override;
  void endOfInput() override;
  std::size_t inFlight() const override { return messages_.size(); }

  const std::string& sessionID() const { return sessionID_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Credentials {
    std::string accessToken;
    std::string deviceId;
  };
  struct Message;
  struct Renewal;
  struct ServerStream;
  using Posted = ReplyRelay::Posted;
  using OnPosted = std::function<void(Posted)>;

  // How a request goes out, beyond its body.
  struct Exchange {
    std::string method = "POST";
    std::string_view body;
    const Credentials* credentials = nullptr;
    // Stateless: the message's own headers, and no session id.
    const std::vector<HttpHeader>* statelessHeaders = nullptr;
    bool isInitialize = false;
    std::string lastEventId;  // a GET that resumes a stream
    // A resumed stream is the request's no longer once its response is in:
    // the server may keep it open for messages of its own.
    bool endAtResponse = false;
  };

  void takeCredentials(Message& message, std::vector<SecretRead> secrets);
  static Result<Credentials> credentialsFrom(std::vector<SecretRead> secrets);
  // Posts the messages whose turn it is: in order, none past one whose
  // keyring read is still out, none while a session is being renewed.
  void postReady();
  void post(Message& message);
  void posted(Message& message, Posted outcome);
  // Starts the request; the reply goes through `reply`.
  HttpMulti::Id start(const Exchange& exchange, ReplyRelay& reply, OnPosted onPosted);
  // The request that carries the exchange, with the headers it needs.
  HttpRequest requestFor(const Exchange& exchange) const;
  // The response stream broke off before the response: asks for the rest
  // with the last event id, after the server's retry time.
  void resume(Message& message);
  // A GET for the rest of a stream, from its last event id (noted in
  // `resumedFrom`).
  HttpMulti::Id startStreamGet(const Credentials& credentials, ReplyRelay& reply, std::string& resumedFrom,
                               bool endAtResponse, OnPosted onPosted);
  ReplyRelay::Inspect inspectorFor(const Message& message);
  void noteInitializeResult(std::string_view response);
  std::optional<std::string> learnTools(std::string_view response);
  void openServerStream(const Credentials& credentials);
  void serverStreamEnded(Posted outcome);
  // Starts what is due by now; the time until the next, when any waits.
  std::optional<Clock::duration> startDue();
  void startRenewal(const Message& trigger);
  void continueRenewal(Posted handshakeStep, bool initializeStep);
  void endRenewal(bool renewed);
  void finish(Message& message, Status status);
  std::unique_ptr<ReplyRelay> takeReply(ReplyRelay::Inspect inspect);

  std::string serverURL_;
  std::string sessionID_;
  std::string protocolVersion_;  // agreed on by the session's initialize
  ToolHeaders toolHeaders_;
  std::unique_ptr<ServerStream> serverStream_;
  bool inputEnded_ = false;
  std::string initializeLine_;  // the client's last initialize request
  bool initializedSent_ = false;
  SecretLookup& keyring_;
  Output& out_;
  HttpMulti http_;
  std::list<std::unique_ptr<Message>> messages_;  // in the order taken
  std::unique_ptr<Renewal> renewal_;  // while a new session is being opened
  // Relays of finished replies, kept so that small replies reuse memory
  // that is already there; large ones give theirs back when they are done.
  static constexpr std::size_t kSpareReplies = 8;
  std::vector<std::unique_ptr<ReplyRelay>> spareReplies_;
};

}  // namespace wistmoor::proxy
