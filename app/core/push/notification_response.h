// What opening a notification does: the "url" of its user info, when that
// is a text that parses as a URL and is a web page, is shown by the
// desktop's default handler; anything else (no "url", a number, a text that
// is no URL) is acknowledged and ignored.
//
// Only web pages are opened. The desktop's handler would open any scheme it
// knows, and a notification's text comes from the server: a "file:" URL
// would show (or run) a local file, a custom scheme would start whichever
// program claims it. So: "https" to any host, and "http" only to this
// machine, where no network can read or change the page on its way. Other
// URLs are dropped with a line.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/shared/line_log.h"
#include "app/platform/browser.h"

namespace wistmoor {

// The "url" text when it parses as an absolute URL, of any scheme.
std::optional<std::string> notificationUrl(const nlohmann::json& userInfo);

// Whether a notification may open this URL: "https" to any host, "http" to
// a loopback host (localhost, 127.0.0.0/8, ::1). Schemes and hosts are
// compared as a URL parser reads them, without regard to case.
bool isOpenableNotificationUrl(std::string_view url);

// Opens the notification's URL, if it has one a notification may open; the
// outcome of the open is ignored. A URL of another kind is named in a line.
void openNotification(const nlohmann::json& userInfo, Browser& browser, LineLog& log);

}  // namespace wistmoor
