// Posts one JSON-RPC message to the remote MCP endpoint and relays the reply
// to standard output: a plain body whole, an event stream line by line as it
// arrives. Carries the server's MCP session id from one message to the next.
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

class RequestForwarder {
 public:
  RequestForwarder(std::string serverURL, SecretLookup& keyring, Output& out);

  // Sends the line's bytes unchanged. On success everything the server sent
  // for it has been written; on failure the error says why.
  Status forwardToServer(std::string_view body);

  const std::string& sessionID() const { return sessionID_; }

 private:
  // The request and its reply; forwardToServer() then drops what was held.
  Status exchange(std::string_view body);

  std::string serverURL_;
  std::string sessionID_;
  SecretLookup& keyring_;
  Output& out_;
  HttpClient http_;
  // Kept from one message to the next, so small replies reuse memory that
  // is already there; large ones give it back when they are done.
  ByteBuffer body_;  // an error body, or a plain reply
  EventStreamRelay events_;
};

}  // namespace wistmoor::proxy
