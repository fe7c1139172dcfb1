// Posts one JSON-RPC message to the remote MCP endpoint and relays the reply
// to standard output: a plain body whole, an event stream line by line as it
// arrives. Carries the server's MCP session id from one message to the next,
// and opens a new session when the server has forgotten the one it gave.
#pragma once

#include <string>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/http_client.h"
#include "common/result.h"
#include "common/secret_lookup.h"
#include "proxy/event_stream.h"
#include "proxy/output.h"

namespace wistmoor::proxy {

// The keyring items the proxy reads for every message.
inline const SecretKey kAccessTokenItem{"com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token"};
inline const SecretKey kDeviceIdItem{"com.zornik.platform", "device"};

inline constexpr std::string_view kUnauthorizedMessage =
    "認證失敗（401）：請在 WistmoorAuth.app 重新登入";

// Sent again after a renewed session's initialize when the client had sent it.
inline constexpr std::string_view kInitializedNotification =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class RequestForwarder {
 public:
  RequestForwarder(std::string serverURL, SecretLookup& keyring, Output& out);

  // Sends the line's bytes unchanged. On success everything the server sent
  // for it has been written; on failure the error says why, and nothing was
  // sent when the keyring did not answer.
  //
  // A 404 to a message sent with a session id means the server no longer
  // knows that session: the client's own initialize is sent again without
  // one (its reply goes to nobody), then notifications/initialized if the
  // client had sent it, then the message once more. At most once per
  // message; a handshake that fails leaves the 404 as the message's error
  // and the old id in place, so the next message tries again.
  Status forwardToServer(std::string_view body);

  const std::string& sessionID() const { return sessionID_; }

 private:
  struct Credentials {
    std::string accessToken;
    std::string deviceId;
  };
  struct Posted {
    Status status;
    long httpStatus = 0;
  };

  Result<Credentials> readCredentials();
  // Remembers the handshake messages a renewal has to repeat.
  void noteHandshake(std::string_view body);
  // Posts the body; its reply is relayed, or with `relay` false only read.
  Posted post(std::string_view body, const Credentials& credentials, bool relay);
  // The handshake of a new session; true when the server took it.
  bool renewSession(const Credentials& credentials, std::string_view method);
  // Forgets what was held of the last reply.
  void dropReply();

  std::string serverURL_;
  std::string sessionID_;
  std::string initializeLine_;  // the client's last initialize request
  bool initializedSent_ = false;
  SecretLookup& keyring_;
  Output& out_;
  HttpClient http_;
  // Kept from one message to the next, so small replies reuse memory that
  // is already there; large ones give it back when they are done.
  ByteBuffer body_;  // an error body, or a plain reply
  EventStreamRelay events_;
};

}  // namespace wistmoor::proxy
