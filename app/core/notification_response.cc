#include "app/core/notification_response.h"

#include "app/core/url_encoding.h"

namespace wistmoor {

std::optional<std::string> notificationUrl(const nlohmann::json& userInfo) {
  if (!userInfo.is_object()) return std::nullopt;
  auto url = userInfo.find("url");
  if (url == userInfo.end() || !url->is_string()) return std::nullopt;
  const std::string& text = url->get_ref<const std::string&>();
  if (!isParsableUrl(text)) return std::nullopt;
  return text;
}

void openNotification(const nlohmann::json& userInfo, Browser& browser) {
  if (auto url = notificationUrl(userInfo)) browser.openUrl(*url);
}

}  // namespace wistmoor
