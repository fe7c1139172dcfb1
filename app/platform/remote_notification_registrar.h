#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace wistmoor {

/// Receives what the platform's push service answers to a registration.
class RemoteNotificationHandler {
 public:
  virtual ~RemoteNotificationHandler() = default;
  virtual void didRegisterForRemoteNotifications(std::span<const std::uint8_t> deviceToken) = 0;
  virtual void didFailToRegisterForRemoteNotifications(const Error& error) = 0;
};

/// The platform's push-notification service: registering yields a device
/// token (possibly again later) or an error, through the handler.
class RemoteNotificationRegistrar {
 public:
  virtual ~RemoteNotificationRegistrar() = default;
  // Called on the main thread; the handler is called on the main thread.
  virtual void registerForRemoteNotifications(RemoteNotificationHandler& handler) = 0;
};

}  // namespace wistmoor
