#include "common/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <strings.h>

#include "common/url_policy.h"

namespace wistmoor {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimHeaderValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return value;
}

// TCP keep-alive: after 30 s without traffic the connection is probed every
// 10 s, and three unanswered probes end it. A peer that vanished without a
// word (a laptop gone to sleep, a dropped NAT entry) thus fails a waiting
// event stream after about a minute, while a slow but live peer answers the
// probes at the TCP level and its stream goes on however quiet it is.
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

}  // namespace

bool isSendableHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HeaderLine parseHeaderLine(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) return {HeaderLine::Kind::Status, {}};
  if (line == "\r\n" || line == "\n") return {HeaderLine::Kind::End, {}};
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {HeaderLine::Kind::Field,
          {std::string(trimHeaderValue(line.substr(0, colon))), std::string(trimHeaderValue(line.substr(colon + 1)))}};
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  CURL* easy = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  // State of one hop of the transfer in progress.
  HttpResponseHead head;
  bool headComplete = false;   // the final (non-1xx) header block has ended
  bool headDelivered = false;  // onHead has been called
  bool discarding = false;     // onHead asked to drop the body
  bool stoppedByHandler = false;
  // The reply is a redirect to follow: its head and body reach no handler.
  bool redirecting = false;
  bool followRedirects = true;  // for the request in progress
  std::string redirectLocation;
  std::size_t redirectBodyBytes = 0;

  // The idle limit: the transfer fails when no byte has moved for this long.
  std::chrono::milliseconds idleLimit{0};
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t lastDown = 0, lastUp = 0;
  bool idledOut = false;

  void resetHop() {
    head = {};
    headComplete = headDelivered = discarding = stoppedByHandler = redirecting = false;
    redirectLocation.clear();
    redirectBodyBytes = 0;
    errorText[0] = '\0';
    lastActivity = std::chrono::steady_clock::now();
    lastDown = lastUp = 0;
    idledOut = false;
  }

  // libcurl's own low-speed limit averages over a window, so a reply that
  // trickles in slowly would fail although it never stops; this callback
  // measures the silence itself.
  static int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* self = static_cast<Impl*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (down != self->lastDown || up != self->lastUp) {
      self->lastDown = down;
      self->lastUp = up;
      self->lastActivity = now;
      return 0;
    }
    if (self->idleLimit.count() > 0 && now - self->lastActivity >= self->idleLimit) {
      self->idledOut = true;
      return 1;  // aborts the transfer
    }
    return 0;
  }
  const HeadHandler* onHead = nullptr;
  const ChunkHandler* onChunk = nullptr;

  void deliverHead() {
    if (headDelivered) return;
    headDelivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
    discarding = (*onHead)(head) == BodyAction::Discard;
  }

  // libcurl calls back through C frames, which an exception must never
  // cross: one that a handler throws (out of memory) stops the transfer and
  // becomes its error.
  std::string handlerFailure;
  template <class Body>
  size_t guarded(size_t onFailure, const Body& body) {
    try {
      return body();
    } catch (const std::exception& e) {
      handlerFailure = e.what();
    } catch (...) {
      handlerFailure = "unknown failure";
    }
    return onFailure;
  }

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    return self->guarded(0, [&] { return self->takeHeaderLine(std::string_view(data, size * count)); });
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    return self->guarded(CURL_WRITEFUNC_ERROR, [&] { return self->takeBody(std::string_view(data, size * count)); });
  }

  size_t takeHeaderLine(std::string_view line) {
    HeaderLine parsed = parseHeaderLine(line);
    switch (parsed.kind) {
      case HeaderLine::Kind::Status:
        // A new status line: an interim 1xx block before it is forgotten.
        head.headers.clear();
        headComplete = false;
        break;
      case HeaderLine::Kind::End: {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
          headComplete = true;
          if (followRedirects && isRedirectStatus(code)) {
            if (auto location = head.header("Location"); location && !location->empty()) {
              redirecting = true;
              redirectLocation = std::move(*location);
            }
          }
        }
        break;
      }
      case HeaderLine::Kind::Field:
        head.headers.push_back(std::move(parsed.field));
        break;
      case HeaderLine::Kind::Other:
        break;
    }
    return line.size();
  }

  size_t takeBody(std::string_view chunk) {
    const size_t length = chunk.size();
    if (redirecting) {
      // Read to the end when short, so the connection serves the next hop.
      redirectBodyBytes += length;
      return redirectBodyBytes <= kMaxRedirectBody ? length : CURL_WRITEFUNC_ERROR;
    }
    deliverHead();
    if (discarding) {
      // The body is not wanted: stop reading it rather than draining a stream
      // that may never end.
      stoppedByHandler = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!(*onChunk)(chunk)) {
      stoppedByHandler = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  // One request on the wire, no redirect followed.
  CURLcode performOnce(CURLU* url, const std::string& method, const std::optional<std::string_view>& body,
                       const std::vector<HttpHeader>& headers, std::chrono::milliseconds idle,
                       std::chrono::milliseconds remaining) {
    CURL* h = easy;
    resetHop();
    curl_easy_setopt(h, CURLOPT_CURLU, url);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count()));

    // An empty "Expect:" stops libcurl from waiting for 100-continue on large
    // bodies; the servers we talk to answer directly.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& header : headers) {
      const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      list = curl_slist_append(list, line.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
    return rc;
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->easy = curl_easy_init();
  if (CURL* h = impl_->easy) {
    Impl* s = impl_.get();
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s->errorText);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, s);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, s);
    // Larger reads than the 16 KiB default: fewer callbacks on big replies.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &setKeepAliveProbes);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, s);
    // Redirects are followed here, hop by hop, so that each hop's method,
    // body and credentials are decided by the rules in stream().
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
}

HttpClient::~HttpClient() {
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
}

std::variant<HttpResponseHead, HttpError> HttpClient::stream(const HttpRequest& request,
                                                             const HeadHandler& onHead,
                                                             const ChunkHandler& onChunk) {
  Impl& s = *impl_;
  if (!s.easy) return HttpError{HttpError::Kind::Transport, "cannot create an HTTP handle"};

  // Parse the URL first, so that a malformed one is told apart from a
  // failure to reach the server.
  CURLU* url = curl_url();
  const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    curl_url_cleanup(url);
    return HttpError{HttpError::Kind::InvalidUrl,
                     "parse \"" + request.url + "\": " + curl_url_strerror(parsed)};
  }

  // A bearer token in the clear is for this machine only: another host is
  // refused before a connection is made.
  const Origin origin = originOf(request.url).value_or(Origin{});
  if (origin.scheme == "http" && !isLoopbackHost(origin.host) && !plainHttpToAnyHost()) {
    curl_url_cleanup(url);
    return HttpError{HttpError::Kind::Transport,
                     "plain http refused: " + origin.text() + " is not this machine (localhost, 127.0.0.0/8, ::1)"};
  }

  // A line break inside a value would start a header of its own.
  for (const auto& header : request.headers) {
    if (!isSendableHeaderValue(header.value)) {
      curl_url_cleanup(url);
      return HttpError{HttpError::Kind::Transport, "invalid header field value for \"" + header.name + "\""};
    }
  }

  s.onHead = &onHead;
  s.onChunk = &onChunk;
  s.handlerFailure.clear();
  s.idleLimit = request.idleTimeout;
  curl_easy_setopt(s.easy, CURLOPT_NOPROGRESS, request.idleTimeout.count() > 0 ? 0L : 1L);

  // What the next hop sends; redirects change it.
  std::string method = request.method;
  std::optional<std::string_view> body = request.body;
  std::vector<HttpHeader> headers = request.headers;
  std::string currentUrl = request.url;
  s.followRedirects = request.followRedirects;

  using Clock = std::chrono::steady_clock;
  const bool bounded = request.totalTimeout.count() > 0;
  const auto deadline = Clock::now() + request.totalTimeout;
  const auto overDeadline = [&] {
    return HttpError{HttpError::Kind::Transport, "no reply within " + describeDuration(request.totalTimeout)};
  };

  CURLcode rc = CURLE_OK;
  for (int hop = 0;; ++hop) {
    std::chrono::milliseconds remaining{0};
    if (bounded) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) {
        curl_url_cleanup(url);
        return overDeadline();
      }
    }
    rc = s.performOnce(url, method, body, headers, request.idleTimeout, remaining);
    if (!s.redirecting || !(rc == CURLE_OK || s.redirectBodyBytes > kMaxRedirectBody)) break;

    // A redirect whose head (and short body) has arrived: the next hop.
    if (hop == kMaxRedirects) {
      curl_url_cleanup(url);
      return HttpError{HttpError::Kind::Transport, "stopped after " + std::to_string(kMaxRedirects) + " redirects"};
    }
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    RedirectHop next = nextRedirectHop(origin, currentUrl, method, body.has_value(), status, s.redirectLocation,
                                       plainHttpToAnyHost());
    if (!next.refusal.empty() ||
        curl_url_set(url, CURLUPART_URL, next.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      curl_url_cleanup(url);
      return HttpError{HttpError::Kind::Transport,
                       next.refusal.empty() ? "redirect to an unsupported URL: " + s.redirectLocation : next.refusal};
    }
    if (!next.keepsBody && body) {
      // The body goes, and with it the headers that described it.
      body.reset();
      std::erase_if(headers, [](const HttpHeader& h) { return equalsIgnoreCase(h.name, "Content-Type"); });
    }
    method = std::move(next.method);
    currentUrl = std::move(next.url);
    // Credentials never leave their origin, not even on a way back to it.
    if (!next.sameOrigin) {
      std::erase_if(headers, [](const HttpHeader& h) {
        return h.sameOriginOnly || equalsIgnoreCase(h.name, "Authorization");
      });
    }
  }
  curl_url_cleanup(url);

  const bool timedOut = rc == CURLE_OPERATION_TIMEDOUT && bounded && !s.idledOut &&
                        Clock::now() + std::chrono::milliseconds(50) >= deadline;
  const std::string detail =
      !s.handlerFailure.empty() ? s.handlerFailure
      : s.idledOut              ? "no data for " + describeDuration(request.idleTimeout)
      : timedOut                ? "not complete within " + describeDuration(request.totalTimeout)
      : s.errorText[0]          ? std::string(s.errorText)
                                : std::string(curl_easy_strerror(rc));
  if (s.redirecting) {
    // A redirect that could not be followed: its reply was cut short.
    return HttpError{HttpError::Kind::Transport, detail};
  }
  if (rc == CURLE_OK) {
    s.deliverHead();  // a reply without a body has not been announced yet
    return s.head;
  }
  if (s.headDelivered && s.discarding) return s.head;  // the body was dropped on purpose
  if (!s.headComplete && !s.headDelivered) {
    return HttpError{HttpError::Kind::Transport, detail};
  }
  s.deliverHead();
  if (s.discarding) return s.head;
  return HttpError{HttpError::Kind::BodyRead,
                   s.stoppedByHandler && s.handlerFailure.empty() ? std::string("transfer stopped") : detail};
}

std::variant<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  HttpResponse response;
  bool tooLong = false;
  auto result = stream(
      request, [](const HttpResponseHead&) { return BodyAction::Deliver; },
      [&](std::string_view chunk) {
        if (response.body.size() + chunk.size() > kMaxCollectedBody) {
          tooLong = true;
          return false;
        }
        response.body.append(chunk);
        return true;
      });
  if (auto* error = std::get_if<HttpError>(&result)) {
    if (tooLong) return HttpError{HttpError::Kind::BodyRead, "reply longer than " + std::to_string(kMaxCollectedBody >> 20) + " MiB"};
    return *error;
  }
  static_cast<HttpResponseHead&>(response) = std::move(std::get<HttpResponseHead>(result));
  return response;
}

}  // namespace wistmoor
