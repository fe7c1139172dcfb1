#include "common/http_transfer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace wistmoor {
namespace {

using Clock = std::chrono::steady_clock;

// TCP keep-alive probes after 30 s of silence, every 10 s, three unanswered
// ending the connection: a stream from a peer that vanished (asleep, a NAT
// entry dropped) fails in about a minute, one from a quiet live peer goes on.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

// libcurl sets idle time and interval itself but not the probe count.
int setKeepAliveProbes(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  }
  return CURL_SOCKOPT_OK;
}

// "15 s", or "250 ms" for a limit that is not whole seconds.
std::string describeDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The most of a redirect's own body that is read (and dropped) so its
// connection can serve the next hop; a longer one is cut off.
constexpr std::size_t kMaxRedirectBody = 64 * 1024;

long responseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace

void HttpTransfer::configureHandle(CURL* h) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Larger reads than the 16 KiB default: fewer callbacks on big replies.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &setKeepAliveProbes);
  // Redirects are followed here, hop by hop, so that each hop's method,
  // body and credentials are decided by the rules in followRedirect().
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
}

HttpTransfer::HttpTransfer(CURL* easy, HttpRequest request, HttpClient::HeadHandler onHead,
                           HttpClient::ChunkHandler onChunk)
    : easy_(easy),
      request_(std::move(request)),
      onHead_(std::move(onHead)),
      onChunk_(std::move(onChunk)),
      outcome_(HttpError{HttpError::Kind::Transport, "not run"}) {}

HttpTransfer::~HttpTransfer() {
  endHop();
  if (easy_) {
    // The handle may serve another transfer: nothing of this one stays on it.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, nullptr);
  }
}

std::optional<HttpError> HttpTransfer::begin() {
  auto refused = setUp();
  if (refused) outcome_ = *refused;
  return refused;
}

std::optional<HttpError> HttpTransfer::setUp() {
  if (!easy_) return HttpError{HttpError::Kind::Transport, "cannot create an HTTP handle"};
  if (auto refused = checkRequest()) return refused;
  attachCallbacks();
  method_ = request_.method;
  body_ = request_.body;
  headers_ = request_.headers;
  currentUrl_ = request_.url;
  deadline_ = Clock::now() + request_.totalTimeout;
  prepareHop();
  return std::nullopt;
}

std::optional<HttpError> HttpTransfer::checkRequest() {
  // The URL first, so that a malformed one is told apart from a failure to
  // reach the server.
  auto parsed = CurlUrl::parse(request_.url);
  if (!parsed) {
    return HttpError{HttpError::Kind::InvalidUrl, "parse \"" + request_.url + "\": " + parsed.error().message};
  }
  url_ = std::move(parsed).value();

  // A bearer token in the clear is for this machine only: another host is
  // refused before a connection is made.
  origin_ = originOf(request_.url).value_or(Origin{});
  if (auto why = plainHttpHostRefusal(origin_, plainHttpToAnyHost())) {
    return HttpError{HttpError::Kind::Transport, "plain http refused: " + *why};
  }

  // A line break inside a value would start a header of its own.
  for (const auto& header : request_.headers) {
    if (!isSendableHeaderValue(header.value)) {
      return HttpError{HttpError::Kind::Transport, "invalid header field value for \"" + header.name + "\""};
    }
  }
  return std::nullopt;
}

void HttpTransfer::attachCallbacks() {
  CURL* h = easy_;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  const bool watchSilence = request_.idleTimeout.count() > 0 || request_.steadyBodyIdleTimeout.count() > 0;
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, watchSilence ? 0L : 1L);
  // Transfers started together to an HTTP/2 server share the connection
  // being set up. Only over TLS: over plain http the protocol is known only
  // from a first reply, which a slow request would hold up for all.
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, origin_.scheme == "https" ? 1L : 0L);
}

void HttpTransfer::resetHopState() {
  head_ = {};
  headComplete_ = headDelivered_ = discarding_ = steadyBody_ = stoppedByHandler_ = redirecting_ = false;
  redirectLocation_.clear();
  redirectBodyBytes_ = 0;
  errorText_[0] = '\0';
  lastActivity_ = Clock::now();
  lastDown_ = lastUp_ = 0;
  idledOut_ = false;
}

void HttpTransfer::prepareHop() {
  CURL* h = easy_;
  resetHopState();
  curl_easy_setopt(h, CURLOPT_CURLU, url_->handle());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  if (body_) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_->empty() ? "" : body_->data());
    if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method_ != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  long remaining = 0;
  if (request_.totalTimeout.count() > 0) {
    // At least 1 ms: zero would mean no limit at all.
    remaining = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count()));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.idleTimeout.count()));
  // This machine is never reached through a proxy that http_proxy or
  // all_proxy names: plain http to it would carry the token off the machine.
  const auto hopOrigin = originOf(currentUrl_);
  curl_easy_setopt(h, CURLOPT_NOPROXY, hopOrigin && isLoopbackHost(hopOrigin->host) ? "*" : nullptr);

  // An empty "Expect:" stops libcurl from waiting for 100-continue on large
  // bodies; the servers we talk to answer directly.
  headerList_ = curl_slist_append(nullptr, "Expect:");
  for (const auto& header : headers_) {
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_);
}

void HttpTransfer::endHop() {
  if (!headerList_) return;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);
}

bool HttpTransfer::hopEnded(CURLcode rc) {
  endHop();
  if (redirecting_ && (rc == CURLE_OK || redirectBodyBytes_ > kMaxRedirectBody)) {
    // A redirect whose head (and short body) has arrived: the next hop.
    if (auto refused = followRedirect()) {
      outcome_ = std::move(*refused);
      return false;
    }
    prepareHop();
    return true;
  }
  outcome_ = finalOutcome(rc);
  return false;
}

std::optional<HttpError> HttpTransfer::followRedirect() {
  if (hop_ == kMaxRedirects) {
    return HttpError{HttpError::Kind::Transport, "stopped after " + std::to_string(kMaxRedirects) + " redirects"};
  }
  ++hop_;
  if (request_.totalTimeout.count() > 0 && Clock::now() >= deadline_) {
    return HttpError{HttpError::Kind::Transport, "no reply within " + describeDuration(request_.totalTimeout)};
  }
  RedirectHop next = nextRedirectHop(origin_, currentUrl_, method_, body_.has_value(), responseCode(easy_),
                                     redirectLocation_, plainHttpToAnyHost());
  if (!next.refusal.empty() || !url_->set(CURLUPART_URL, next.url)) {
    return HttpError{HttpError::Kind::Transport,
                     next.refusal.empty() ? "redirect to an unsupported URL: " + redirectLocation_ : next.refusal};
  }
  if (!next.keepsBody && body_) {
    // The body goes, and with it the headers that described it.
    body_.reset();
    std::erase_if(headers_, [](const HttpHeader& h) { return headerNameEquals(h.name, "Content-Type"); });
  }
  method_ = std::move(next.method);
  currentUrl_ = std::move(next.url);
  // Credentials never leave their origin, not even on a way back to it.
  if (!next.sameOrigin) {
    std::erase_if(headers_, [](const HttpHeader& h) {
      return h.sameOriginOnly || headerNameEquals(h.name, "Authorization");
    });
  }
  return std::nullopt;
}

std::string HttpTransfer::failureDetail(CURLcode rc) const {
  const bool bounded = request_.totalTimeout.count() > 0;
  const bool timedOut = rc == CURLE_OPERATION_TIMEDOUT && bounded && !idledOut_ &&
                        Clock::now() + std::chrono::milliseconds(50) >= deadline_;
  if (!handlerFailure_.empty()) return handlerFailure_;
  if (idledOut_) return "no data for " + describeDuration(idleLimit());
  if (timedOut) return "not complete within " + describeDuration(request_.totalTimeout);
  if (errorText_[0]) return errorText_;
  return curl_easy_strerror(rc);
}

HttpTransfer::Outcome HttpTransfer::finalOutcome(CURLcode rc) {
  if (redirecting_) {
    // A redirect that could not be followed: its reply was cut short.
    return HttpError{HttpError::Kind::Transport, failureDetail(rc)};
  }
  if (rc == CURLE_OK) {
    deliverHead();  // a reply without a body has not been announced yet
    return head_;
  }
  if (headDelivered_ && discarding_) return head_;  // the body was dropped on purpose
  if (!headComplete_ && !headDelivered_) return HttpError{HttpError::Kind::Transport, failureDetail(rc)};
  deliverHead();
  if (discarding_) return head_;
  return HttpError{HttpError::Kind::BodyRead, stoppedByHandler_ && handlerFailure_.empty()
                                                  ? std::string("transfer stopped")
                                                  : failureDetail(rc)};
}

// libcurl's own low-speed limit averages over a window, so a reply that
// trickles in slowly would fail although it never stops; this callback
// measures the silence itself.
int HttpTransfer::onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* self = static_cast<HttpTransfer*>(user);
  const auto now = Clock::now();
  if (down != self->lastDown_ || up != self->lastUp_) {
    self->lastDown_ = down;
    self->lastUp_ = up;
    self->lastActivity_ = now;
    return 0;
  }
  const auto limit = self->idleLimit();
  if (limit.count() > 0 && now - self->lastActivity_ >= limit) {
    self->idledOut_ = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

std::chrono::milliseconds HttpTransfer::idleLimit() const {
  const auto steady = steadyBody_ ? request_.steadyBodyIdleTimeout : std::chrono::milliseconds{0};
  const auto any = request_.idleTimeout;
  if (steady.count() == 0 || (any.count() > 0 && any < steady)) return any;
  return steady;
}

void HttpTransfer::deliverHead() {
  if (headDelivered_) return;
  headDelivered_ = true;
  head_.status = responseCode(easy_);
  head_.fromRequestOrigin = originOf(currentUrl_) == origin_;
  const auto action = onHead_(head_);
  discarding_ = action == HttpClient::BodyAction::Discard;
  steadyBody_ = action == HttpClient::BodyAction::DeliverSteadily;
}

// libcurl calls back through C frames, which an exception must never cross:
// one that a handler throws (out of memory) stops the transfer and becomes
// its error.
template <class Body>
size_t HttpTransfer::guarded(size_t onFailure, const Body& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    handlerFailure_ = e.what();
  } catch (...) {
    handlerFailure_ = "unknown failure";
  }
  return onFailure;
}

size_t HttpTransfer::onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<HttpTransfer*>(user);
  return self->guarded(0, [&] { return self->takeHeaderLine(std::string_view(data, size * count)); });
}

size_t HttpTransfer::onBody(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<HttpTransfer*>(user);
  return self->guarded(CURL_WRITEFUNC_ERROR, [&] { return self->takeBody(std::string_view(data, size * count)); });
}

size_t HttpTransfer::takeHeaderLine(std::string_view line) {
  HeaderLine parsed = parseHeaderLine(line);
  switch (parsed.kind) {
    case HeaderLine::Kind::Status:
      // A new status line: an interim 1xx block before it is forgotten.
      head_.headers.clear();
      headComplete_ = false;
      break;
    case HeaderLine::Kind::End: {
      const long code = responseCode(easy_);
      if (code >= 200) {
        headComplete_ = true;
        if (request_.followRedirects && isRedirectStatus(code)) {
          if (auto location = head_.header("Location"); location && !location->empty()) {
            redirecting_ = true;
            redirectLocation_ = std::move(*location);
          }
        }
      }
      break;
    }
    case HeaderLine::Kind::Field:
      head_.headers.push_back(std::move(parsed.field));
      break;
    case HeaderLine::Kind::Other:
      break;
  }
  return line.size();
}

size_t HttpTransfer::takeBody(std::string_view chunk) {
  const size_t length = chunk.size();
  if (redirecting_) {
    // Read to the end when short, so the connection serves the next hop.
    redirectBodyBytes_ += length;
    return redirectBodyBytes_ <= kMaxRedirectBody ? length : CURL_WRITEFUNC_ERROR;
  }
  deliverHead();
  if (discarding_) {
    // The body is not wanted: stop reading it rather than draining a stream
    // that may never end.
    stoppedByHandler_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!onChunk_(chunk)) {
    stoppedByHandler_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

}  // namespace wistmoor
