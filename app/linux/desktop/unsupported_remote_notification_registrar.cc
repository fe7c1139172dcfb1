/*
 * Reports the failure synchronously: the handler is called before registerForRemoteNotifications
 * returns, so it must be ready by then.
 */
#include "app/linux/desktop/unsupported_remote_notification_registrar.h"

namespace wistmoor {

void UnsupportedRemoteNotificationRegistrar::registerForRemoteNotifications(RemoteNotificationHandler& handler) {
  handler.didFailToRegisterForRemoteNotifications(
      Error{"remote notifications are not available on Linux: no push service issues device tokens here"});
}

}  // namespace wistmoor
