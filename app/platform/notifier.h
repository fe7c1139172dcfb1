#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace wistmoor {

struct LocalNotification {
  // A later notification with the same identifier replaces this one.
  std::string identifier;
  std::string title;
  std::string body;
  // What the notification carries for when the user opens it: a "url" text
  // is shown in the browser.
  nlohmann::json userInfo = nlohmann::json::object();
};

/// Notifications shown to the user by the desktop.
class Notifier {
 public:
  // granted, and an error when the answer could not be obtained. May be
  // called on any thread.
  using AuthorizationHandler = std::function<void(bool granted, std::optional<Error> error)>;

  virtual ~Notifier() = default;
  virtual void requestAuthorization(AuthorizationHandler handler) = 0;
  // Shows the notification at once; the outcome is not reported. Main thread.
  virtual void add(const LocalNotification& notification) = 0;
  // Takes the notification with this identifier off the screen, if it is
  // still there. Main thread.
  virtual void remove(const std::string& identifier) = 0;
};

}  // namespace wistmoor
