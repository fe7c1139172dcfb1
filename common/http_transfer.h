// One request's exchange with a server on a libcurl easy handle, redirects
// included, hop by hop: whoever drives the handle (HttpClient's blocking
// call, or an event loop's multi handle in common/http_multi.h) runs one
// hop, then asks the transfer whether another is ready.
//
// The rules of a hop (which redirects are followed, with what method, body
// and credentials, which URLs are refused) are described at
// HttpClient::stream().
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/curl_url.h"
#include "common/http_client.h"
#include "common/url_policy.h"

namespace wistmoor {

class HttpTransfer {
 public:
  using Outcome = Result<HttpResponseHead, HttpError>;

  // Sets what every transfer on the handle shares; once per new handle.
  static void configureHandle(CURL* easy);

  // The request's body, when it has one, must outlive the transfer.
  HttpTransfer(CURL* easy, HttpRequest request, HttpClient::HeadHandler onHead, HttpClient::ChunkHandler onChunk);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Readies the first hop on the handle. An error means there is nothing to
  // run: a URL that does not parse, plain http to another host, a header
  // value that cannot be sent.
  std::optional<HttpError> begin();

  // The hop that ran on the handle has ended with `rc`. True when the next
  // hop (a redirect to follow) is ready to run on the handle; false when the
  // exchange is over and outcome() tells how it went.
  bool hopEnded(CURLcode rc);

  Outcome outcome() const { return outcome_; }

 private:
  std::optional<HttpError> setUp();
  // Why the request cannot go at all: its URL, plain http to another host,
  // a header value.
  std::optional<HttpError> checkRequest();
  // The handle's callbacks into this transfer, and what every hop shares.
  void attachCallbacks();
  // The hop's own settings on the handle: URL, method, body, headers, limits.
  void prepareHop();
  // Forgets what the last hop left on the handle.
  void endHop();
  // The next hop of a redirect, or the error that ends the exchange.
  std::optional<HttpError> followRedirect();
  Outcome finalOutcome(CURLcode rc);
  std::string failureDetail(CURLcode rc) const;
  void resetHopState();

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
  // The silence that fails the hop now; zero when none does.
  std::chrono::milliseconds idleLimit() const;
  size_t takeHeaderLine(std::string_view line);
  size_t takeBody(std::string_view chunk);
  void deliverHead();
  template <class Body>
  size_t guarded(size_t onFailure, const Body& body);

  CURL* easy_;
  HttpRequest request_;
  HttpClient::HeadHandler onHead_;
  HttpClient::ChunkHandler onChunk_;
  char errorText_[CURL_ERROR_SIZE] = {};
  Outcome outcome_;

  // What the next hop sends; redirects change it.
  std::optional<CurlUrl> url_;
  Origin origin_;  // of the first hop
  std::string method_;
  std::optional<std::string_view> body_;
  std::vector<HttpHeader> headers_;
  std::string currentUrl_;
  curl_slist* headerList_ = nullptr;
  int hop_ = 0;
  std::chrono::steady_clock::time_point deadline_;

  // State of the hop in progress.
  HttpResponseHead head_;
  bool headComplete_ = false;   // the final (non-1xx) header block has ended
  bool headDelivered_ = false;  // onHead has been called
  bool discarding_ = false;     // onHead asked to drop the body
  bool steadyBody_ = false;     // onHead called the body steady
  bool stoppedByHandler_ = false;
  // The reply is a redirect to follow: its head and body reach no handler.
  bool redirecting_ = false;
  std::string redirectLocation_;
  std::size_t redirectBodyBytes_ = 0;
  std::string handlerFailure_;

  // The idle limit: the transfer fails when no byte has moved for this long.
  std::chrono::steady_clock::time_point lastActivity_;
  curl_off_t lastDown_ = 0, lastUp_ = 0;
  bool idledOut_ = false;
};

}  // namespace wistmoor
