/*
 * Decides where requests and redirects may go by comparing origins taken from libcurl's URL
 * parser. A redirect target is first resolved against the current URL, then reduced to an origin,
 * and that origin passes the scheme, downgrade, plain http and body checks in turn. The
 * process-wide plain http switch is only stored here: the checks take allowHttp as an argument, so
 * a caller has to read the switch and pass it in.
 */
#include "common/url_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>

#include "common/curl_url.h"
#include "common/text.h"

namespace wistmoor {
namespace {

// A part's text; empty when the URL has none or it cannot be read.
std::string urlPart(const CurlUrl& url, CURLUPart part, unsigned flags = 0) {
  // A failed read and an absent part both become an empty string, so callers test for empty alone.
  auto text = url.get(part, flags);
  return text.ok() ? text.value().value_or(std::string()) : std::string();
}

std::atomic<bool> anyHostOverHttp{false};

constexpr const char* kThisMachine = "this machine (localhost, 127.0.0.0/8, ::1)";

}  // namespace

std::string Origin::text() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }

std::optional<Origin> originOf(std::string_view url) {
  const auto parsed = CurlUrl::parse(url);
  if (!parsed) return std::nullopt;
  Origin origin{asciiLowercase(urlPart(parsed.value(), CURLUPART_SCHEME)),
                asciiLowercase(urlPart(parsed.value(), CURLUPART_HOST)),
                urlPart(parsed.value(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (origin.scheme.empty() || origin.host.empty()) return std::nullopt;
  return origin;
}

bool isLoopbackHost(std::string_view host) {
  std::string name = asciiLowercase(host);
  if (name == "localhost") return true;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    // The brackets come off first because inet_pton takes a bare address.
    if (inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Byte 12 is the first byte of the embedded IPv4 address: 127 for ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  // inet_pton takes only the dotted quad; the URL parser has already
  // written other IPv4 forms ("127.1", "0x7f000001") that way.
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

void setPlainHttpToAnyHost(bool allowed) { anyHostOverHttp = allowed; }
bool plainHttpToAnyHost() { return anyHostOverHttp; }

std::optional<std::string> plainHttpHostRefusal(const Origin& origin, bool allowHttp) {
  if (allowHttp || origin.scheme != "http" || isLoopbackHost(origin.host)) return std::nullopt;
  return origin.text() + " is not " + kThisMachine;
}

std::optional<std::string> plainHttpRefusal(std::string_view setting, std::string_view url, bool allowHttp,
                                            std::string_view optIn) {
  const auto origin = originOf(url);
  if (!origin || !plainHttpHostRefusal(*origin, allowHttp)) return std::nullopt;
  return std::string(setting) + " \"" + origin->text() + "\": plain http goes only to " + kThisMachine +
         "; use https, or " + std::string(optIn) + " on a trusted network";
}

std::string resolveLocation(std::string_view base, std::string_view location) {
  auto target = CurlUrl::parse(base);
  if (!target || !target.value().set(CURLUPART_URL, location)) return {};
  return urlPart(target.value(), CURLUPART_URL);
}

RedirectHop nextRedirectHop(const Origin& first, std::string_view current, std::string_view method, bool hasBody,
                            long status, std::string_view location, bool allowHttp) {
  RedirectHop hop;
  hop.url = resolveLocation(current, location);
  const std::optional<Origin> there = originOf(hop.url);
  if (!there || (there->scheme != "http" && there->scheme != "https")) {
    hop.refusal = "redirect to an unsupported URL: " + std::string(location);
    return hop;
  }
  const auto here = originOf(current);
  // Tested before allowHttp is consulted, so opting in to plain http does not permit a downgrade.
  if (here && here->scheme == "https" && there->scheme == "http") {
    hop.refusal = "redirect from https to plain http refused: " + there->text();
    return hop;
  }
  if (auto why = plainHttpHostRefusal(*there, allowHttp)) {
    hop.refusal = "redirect to plain http refused: " + *why;
    return hop;
  }

  // A 302 turns POST into GET but leaves PUT, with its body, as it is; a 303 turns both into GET.
  const bool toGet = (status == 303 && method != "GET" && method != "HEAD") ||
                     ((status == 301 || status == 302) && method == "POST");
  hop.method = toGet ? "GET" : std::string(method);
  hop.keepsBody = hasBody && !toGet;
  // Compared with the first origin, not the current one, so a chain from A to B and back to A
  // counts as same origin again.
  hop.sameOrigin = *there == first;
  // The body was written for the first origin: a token form, a relayed
  // message. A server cannot send it on elsewhere by answering 307.
  if (hop.keepsBody && !hop.sameOrigin) {
    // The url and method are already filled in here, so callers must test refusal before using the
    // hop.
    hop.refusal = "redirect to another origin with the request body refused: " + there->text();
  }
  return hop;
}

}  // namespace wistmoor
