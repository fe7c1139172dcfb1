// What opening a notification does: the "url" of its user info, when that
// is a text that parses as a URL, is shown by the desktop's default handler;
// anything else (no "url", a number, a text that is no URL) is acknowledged
// and ignored.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/platform/browser.h"

namespace wistmoor {

std::optional<std::string> notificationUrl(const nlohmann::json& userInfo);

// Opens the notification's URL, if any; the outcome of the open is ignored.
void openNotification(const nlohmann::json& userInfo, Browser& browser);

}  // namespace wistmoor
