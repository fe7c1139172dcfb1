// Connects the platform's push-notification registration with the remote
// server: keeps the device token in the keyring, registers it for the
// signed-in user and withdraws it at sign-out. Every server call is
// best-effort: it runs in the background, reports nothing to the user and is
// never retried.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/core/settings/info_dictionary.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/shared/line_log.h"
#include "app/platform/event_loop.h"
#include "app/platform/notifier.h"
#include "app/platform/remote_notification_registrar.h"

namespace wistmoor {

class PushManager final : public RemoteNotificationHandler,
                          public std::enable_shared_from_this<PushManager> {
 public:
  struct Parts {
    const KeychainHelper& keychain;
    const InfoDictionary& info;
    EventLoop& loop;
    Notifier& notifier;
    RemoteNotificationRegistrar& registrar;
    LineLog& log;
  };

  // What an unregistration sends, read before sign-out deletes the access
  // token.
  struct Unregistration {
    std::string pushToken;
    std::string accessToken;
  };

  static constexpr std::chrono::seconds kRequestTimeout{60};

  static std::shared_ptr<PushManager> create(Parts parts);

  // Asks for permission to show notifications; when granted, registers with
  // the platform's push service on the main thread.
  void requestPermission();

  // Stores the token as lowercase hex and registers it in the background.
  void didRegisterForRemoteNotifications(std::span<const std::uint8_t> deviceToken) override;
  void didFailToRegisterForRemoteNotifications(const Error& error) override;

  // Blocking; run off the main thread. POSTs the stored push token with the
  // stored access token, when both exist.
  void registerTokenWithServer();

  // The push and access tokens as they are now, when both exist.
  std::optional<Unregistration> unregistration() const;
  // Blocking; run off the main thread. DELETEs the push token at the server,
  // then removes it from the keyring, whatever the reply.
  void unregisterToken(const Unregistration& tokens);
  void unregisterToken();

  // The server's base URL, read anew on each use.
  std::string serverURL() const;
  std::string pushTokenUrl() const { return serverURL() + "/push-token"; }

  static std::string hexDeviceToken(std::span<const std::uint8_t> deviceToken);
  static std::string registerBody(const std::string& pushToken);
  static std::string unregisterBody(const std::string& pushToken);

 private:
  explicit PushManager(Parts parts);

  Parts parts_;
};

}  // namespace wistmoor
