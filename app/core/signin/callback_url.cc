#include "app/core/signin/callback_url.h"

#include <openssl/crypto.h>

#include "app/core/shared/url_encoding.h"
#include "common/curl_url.h"

namespace wistmoor {

std::optional<std::string> callbackCode(std::string_view url) {
  auto items = queryItems(url);
  if (!items) return std::nullopt;
  for (const ParsedQueryItem& item : *items) {
    if (item.name == "code") return item.value;  // the first one decides
  }
  return std::nullopt;
}

std::optional<CallbackItems> callbackItems(std::string_view url) {
  auto items = queryItems(url);
  if (!items) return std::nullopt;
  CallbackItems found;
  bool seenCode = false, seenState = false, seenError = false, seenIss = false;
  // The first item of each name decides, whether or not it has a value.
  auto take = [](bool& seen, std::optional<std::string>& slot, const ParsedQueryItem& item) {
    if (seen) return;
    seen = true;
    slot = item.value;
  };
  for (const ParsedQueryItem& item : *items) {
    if (item.name == "code") take(seenCode, found.code, item);
    else if (item.name == "state") take(seenState, found.state, item);
    else if (item.name == "error") take(seenError, found.error, item);
    else if (item.name == "iss") take(seenIss, found.iss, item);
  }
  return found;
}

bool callbackStateMatches(std::string_view url, std::string_view expectedState) {
  if (expectedState.empty()) return false;
  auto items = callbackItems(url);
  if (!items || !items->state || items->state->size() != expectedState.size()) return false;
  return CRYPTO_memcmp(items->state->data(), expectedState.data(), expectedState.size()) == 0;
}

namespace {

// The part's text; nothing when the URL has none or it cannot be read.
std::optional<std::string> part(const CurlUrl& u, CURLUPart which) {
  auto value = u.get(which);
  return value ? std::move(value).value() : std::nullopt;
}

}  // namespace

bool isWellFormedCallbackUrl(std::string_view url) {
  constexpr std::size_t kMaxLength = 8192;
  if (url.empty() || url.size() > kMaxLength) return false;
  for (char c : url)
    if (c <= 0x20 || c >= 0x7F) return false;
  // The scheme and host are checked on the raw text, so that nothing a parser
  // might normalise ("WISTMOOR-AUTH:", "callback.") slips through.
  std::string_view prefix = "wistmoor-auth://callback";
  if (url.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = url.substr(prefix.size());
  if (!rest.empty() && rest[0] != '?' && rest[0] != '#' && rest != "/" && rest.substr(0, 2) != "/?" &&
      rest.substr(0, 2) != "/#")
    return false;

  const auto parsed = CurlUrl::parse(url);
  if (!parsed) return false;
  const CurlUrl& u = parsed.value();
  if (part(u, CURLUPART_USER) || part(u, CURLUPART_PASSWORD) || part(u, CURLUPART_PORT)) return false;
  auto host = part(u, CURLUPART_HOST);
  if (!host || *host != "callback") return false;
  // The query items must decode, or handleCallback could not read them.
  return queryItems(url).has_value();
}

}  // namespace wistmoor
