#pragma once

#include "app/platform/remote_notification_registrar.h"

namespace wistmoor {

/// Linux desktops have no push service that hands device tokens to
/// applications, so every registration fails with a clear error.
class UnsupportedRemoteNotificationRegistrar final : public RemoteNotificationRegistrar {
 public:
  void registerForRemoteNotifications(RemoteNotificationHandler& handler) override;
};

}  // namespace wistmoor
