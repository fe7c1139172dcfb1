// Where a request may go: the origin of a URL, which hosts count as this
// machine, and the rules a redirect hop must pass. Both programs send a
// bearer token with their requests, so plain http is for this machine only
// (unless the user opts in for the whole process), a redirect never leads
// from https down to http, and a request body is never resent to another
// origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wistmoor {

// Scheme, host and port of a URL: the scheme and host in lower case, IPv4
// numbers in dotted form, an IPv6 host in brackets, the port filled in when
// left out.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
  // "scheme://host:port", for messages: never the path, query or user info.
  std::string text() const;
};

// The origin of an absolute URL, or nothing when it does not parse.
std::optional<Origin> originOf(std::string_view url);

// True for a host that is this machine without a doubt: an address in
// 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z), or the name "localhost".
// Names under ".localhost" are not: the system resolver may send them to
// DNS, and what DNS answers is not ours to trust.
bool isLoopbackHost(std::string_view host);

// Whether plain http may go to any host, for this whole process. Off unless
// the program's launch turns it on (the proxy's --allow-http, the app's
// ALLOW_HTTP setting): a trusted internal network without TLS.
void setPlainHttpToAnyHost(bool allowed);
bool plainHttpToAnyHost();

// Why plain http may not go to `origin`, as "<origin> is not this machine
// (...)"; nothing when it may: not plain http, this machine, or allowed.
std::optional<std::string> plainHttpHostRefusal(const Origin& origin, bool allowHttp);

// For a URL of a setting (the proxy's -server, the app's KEYCLOAK_ISSUER):
// why it is refused, naming the setting and what allows it, or nothing when
// it may be used. Only plain http to a host other than this machine is
// refused; a URL that does not parse is left to the request to report.
std::optional<std::string> plainHttpRefusal(std::string_view setting, std::string_view url, bool allowHttp,
                                            std::string_view optIn);

// A Location, perhaps relative, as an absolute URL against the URL of the
// request it answered; empty when either cannot be read as a URL.
std::string resolveLocation(std::string_view base, std::string_view location);

// One redirect hop: what the next request sends, or why there is none.
struct RedirectHop {
  std::string url;     // absolute, resolved against the request it answered
  std::string method;  // as changed by the status
  bool keepsBody = false;
  bool sameOrigin = false;  // the hop goes back to the first request's origin
  std::string refusal;      // not empty: the hop is not taken, for this reason
};

// Decides the hop for a redirect `status` with `location` that answered a
// request to `current` (sent with `method`, with a body or not) within an
// exchange that began at `first`. A 307 or 308 repeats method and body, a
// 301 or 302 turns a POST into a GET, a 303 turns anything but GET and HEAD
// into a GET. Refused: a target that is not http or https, https to http,
// a body resent to another origin, plain http to a host other than this
// machine (unless `allowHttp`).
RedirectHop nextRedirectHop(const Origin& first, std::string_view current, std::string_view method, bool hasBody,
                            long status, std::string_view location, bool allowHttp);

}  // namespace wistmoor
