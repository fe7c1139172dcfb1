#include "app/core/notification_response.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string_view>

#include "common/text.h"

namespace wistmoor {

namespace {

// An absolute URL: a scheme, a colon, and only the characters a URL may
// hold, with every "%" starting an escape. Any scheme counts ("mailto:" has
// no "//"); a relative reference has nothing a desktop could open.
bool isAbsoluteUrl(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return false;
      i += 2;
    } else if (c >= 0x80 || !(std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos)) {
      return false;
    }
  }
  return colon + 1 < text.size();
}

std::optional<std::string> urlPart(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::string value(raw);
  curl_free(raw);
  return value;
}

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host as the URL parser gives it: "localhost", an IPv4 address in
// 127.0.0.0/8 (the parser writes every IPv4 form as a dotted quad), or ::1.
bool isLoopbackHost(std::string host) {
  host = lowercase(std::move(host));
  if (host == "localhost" || host == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

bool isOpenableNotificationUrl(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  std::string text(url);
  // Only URLs a browser takes as they are: no guessing of a scheme, no
  // spaces, and nothing but the two web schemes.
  if (!u || text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return false;
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  // The parser must have read the scheme the text names, not one it chose.
  const std::string named = lowercase(text.substr(0, text.find(':')));
  if (lowercase(*scheme) != named) return false;
  if (named == "https") return true;
  return named == "http" && isLoopbackHost(*host);
}

std::optional<std::string> notificationUrl(const nlohmann::json& userInfo) {
  if (!userInfo.is_object()) return std::nullopt;
  auto url = userInfo.find("url");
  if (url == userInfo.end() || !url->is_string()) return std::nullopt;
  const std::string& text = url->get_ref<const std::string&>();
  if (!isAbsoluteUrl(text)) return std::nullopt;
  return text;
}

void openNotification(const nlohmann::json& userInfo, Browser& browser, LineLog& log) {
  auto url = notificationUrl(userInfo);
  if (!url) return;
  if (!isOpenableNotificationUrl(*url)) {
    log.writeLine("[Notification] not opened, only https (or http on this machine) is: " + logExcerpt(*url));
    return;
  }
  browser.openUrl(*url);
}

}  // namespace wistmoor
