// One libcurl easy handle behind a small interface: the connection is kept
// alive between requests, bodies are sent with a declared length, redirects
// are followed as a browser follows them where that carries nothing away
// (common/url_policy.h), and replies are either collected whole or handed
// over chunk by chunk as they arrive.
//
// An HttpClient is not thread-safe; use one per thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wistmoor {

struct HttpHeader {
  std::string name;
  std::string value;
  // Sent only to the origin (scheme, host, port) of the request's URL: a
  // redirect elsewhere leaves it out. Authorization is always treated so.
  bool sameOriginOnly = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after the few headers libcurl always writes (Host,
  // Content-Length).
  std::vector<HttpHeader> headers;
  // Sent with Content-Length when present; a GET or DELETE without a body
  // leaves it absent.
  std::optional<std::string_view> body;
  // The transfer fails when no byte moves for this long; zero waits forever.
  std::chrono::milliseconds idleTimeout{0};
  // The same, only within a body its head handler calls steady (one that,
  // once begun, comes in one go); zero sets no such bound.
  std::chrono::milliseconds steadyBodyIdleTimeout{0};
  // The whole exchange, redirects included, fails after this long however
  // steadily data arrives; zero sets no bound.
  std::chrono::milliseconds totalTimeout{0};
  // False: a redirect is not followed but comes back as the reply, with its
  // status and body, as any other reply does.
  bool followRedirects = true;
};

// Redirects followed for one request before it fails.
inline constexpr int kMaxRedirects = 10;
// The most of a reply body send() collects; a longer one fails the read.
inline constexpr std::size_t kMaxCollectedBody = 16u << 20;

// Whether a header value can be sent as it is: no CR, LF or NUL, which would
// end the header line early or start another one.
bool isSendableHeaderValue(std::string_view value);

// Whether two header names are the same, regardless of case.
bool headerNameEquals(std::string_view a, std::string_view b);

// One line of a reply's head as it arrives: a status line (which starts a
// new block: the 1xx interim replies come first), the empty line that ends
// a block, or a field with its name and value trimmed of blanks. A line with
// no colon is none of these.
struct HeaderLine {
  enum class Kind { Status, End, Field, Other };
  Kind kind = Kind::Other;
  HttpHeader field;  // for Field
};
HeaderLine parseHeaderLine(std::string_view line);

struct HttpResponseHead {
  long status = 0;
  std::vector<HttpHeader> headers;  // in the order received
  // The reply came from the request's own origin, not from where a
  // redirect led: what it hands out (a session id, say) belongs there.
  bool fromRequestOrigin = true;

  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
  std::string body;
};

struct HttpError {
  enum class Kind {
    InvalidUrl,  // the request could not be built from the URL
    Transport,   // no response: name lookup, connection, TLS, timeout, scheme,
                 // or a URL or redirect hop refused by common/url_policy.h
    BodyRead,    // the response head arrived, the body did not finish
  };
  Kind kind;
  std::string message;
};

class HttpClient {
 public:
  // What to do with the body once the head has arrived. DeliverSteadily
  // delivers a body that has no reason to pause, so that a silence within
  // it fails after the request's steadyBodyIdleTimeout.
  enum class BodyAction { Deliver, DeliverSteadily, Discard };
  using HeadHandler = std::function<BodyAction(const HttpResponseHead&)>;
  // Returns false to stop the transfer (the result is then a BodyRead error
  // unless the head handler asked to discard the body).
  using ChunkHandler = std::function<bool(std::string_view chunk)>;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and collects the whole reply, at most
  // kMaxCollectedBody of it. On failure the error says which stage failed.
  Result<HttpResponse, HttpError> send(const HttpRequest& request);

  // Sends the request and streams the reply: onHead once, then onChunk for
  // each piece of the body as it arrives. Returns the head on success.
  //
  // Plain http goes only to this machine, unless the process allows any
  // host (setPlainHttpToAnyHost): another host is refused before any
  // connection is made.
  //
  // Unless the request says otherwise, a 301, 302, 303, 307 or 308 with a
  // Location is followed, up to kMaxRedirects times, over http and https
  // only: 307 and 308 repeat the method and body, 301 and 302 turn a POST
  // into a GET, 303 turns anything but GET and HEAD into a GET. A hop from
  // https to http, or one that would resend the body to another origin, is
  // refused. Only the final reply reaches the handlers.
  Result<HttpResponseHead, HttpError> stream(const HttpRequest& request, const HeadHandler& onHead,
                                             const ChunkHandler& onChunk);

 private:
  // One handle for every request, so the connection is kept between them.
  CURL* easy_ = nullptr;
};

// libcurl's one-time set-up; every HttpClient and HttpMulti does it first.
void initHttp();

}  // namespace wistmoor
