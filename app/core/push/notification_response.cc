#include "app/core/push/notification_response.h"

#include <cctype>
#include <string_view>

#include "common/text.h"
#include "common/url_policy.h"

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


}  // namespace

bool isOpenableNotificationUrl(std::string_view url) {
  // Only URLs a browser takes as they are: no guessing of a scheme, no
  // spaces, and nothing but the two web schemes.
  const auto origin = originOf(url);
  if (!origin) return false;
  // The parser must have read the scheme the text names, not one it chose.
  const std::string named = asciiLowercase(url.substr(0, url.find(':')));
  if (origin->scheme != named) return false;
  if (named == "https") return true;
  return named == "http" && isLoopbackHost(origin->host);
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
