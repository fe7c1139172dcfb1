// The only place WistmoorAuth keeps secrets: the access and refresh tokens
// and the push device token, one keyring item each. The layout is shared with
// wistmoor-proxy, which reads the access token by the same service and
// account, so it must not change on one side only.
//
// Nothing is cached: every read goes to the store, so a renewal or a
// sign-out is seen at once by every reader, the proxy included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/platform/secret_store.h"

namespace wistmoor {

class KeychainHelper {
 public:
  static constexpr std::string_view kService = "com.zornik.wistmoor-auth";
  static constexpr std::string_view kProxyPath = "/usr/local/bin/wistmoor-proxy";

  static constexpr std::string_view kAccessTokenKey = "access_token";
  static constexpr std::string_view kRefreshTokenKey = "refresh_token";
  static constexpr std::string_view kPushTokenKey = "push_token";

  explicit KeychainHelper(SecretStore& store, std::string proxyPath = std::string(kProxyPath));

  // Replaces the item's data, label and trusted programs in one step, so a
  // reader finds the old value or the new one, never none. Failures are not
  // reported; a refused store leaves no item behind.
  void save(std::string_view value, std::string_view key) const;
  // The stored text; nothing when the item is missing, unreadable or not
  // valid UTF-8.
  std::optional<std::string> load(std::string_view key) const;
  // As load, but a store that failed to answer (a stalled or gone keyring)
  // is an error rather than a missing item, for callers that would rather
  // keep what they know than take it for "signed out".
  Result<std::optional<std::string>> read(std::string_view key) const;
  void deleteItem(std::string_view key) const;

  bool hasToken() const;

  std::optional<std::string> accessToken() const { return load(kAccessTokenKey); }
  std::optional<std::string> refreshToken() const { return load(kRefreshTokenKey); }
  std::optional<std::string> pushToken() const { return load(kPushTokenKey); }
  // A value saves it, nothing deletes it.
  void setAccessToken(const std::optional<std::string>& value) const { assign(value, kAccessTokenKey); }
  void setRefreshToken(const std::optional<std::string>& value) const { assign(value, kRefreshTokenKey); }
  void setPushToken(const std::optional<std::string>& value) const { assign(value, kPushTokenKey); }

  std::string account(std::string_view key) const;
  const std::string& service() const { return service_; }
  const std::string& proxyPath() const { return proxyPath_; }

 private:
  // The programs trusted with the token items: this program, then the proxy;
  // one that cannot be found is left out.
  std::optional<SecretAccess> makeAccess(const std::string& label) const;
  void assign(const std::optional<std::string>& value, std::string_view key) const;

  SecretStore& store_;
  const std::string service_{kService};
  const std::string proxyPath_;
};

}  // namespace wistmoor
