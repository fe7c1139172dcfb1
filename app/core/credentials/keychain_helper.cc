#include "app/core/credentials/keychain_helper.h"

#include <filesystem>
#include <system_error>

#include "common/text.h"

namespace wistmoor {

KeychainHelper::KeychainHelper(SecretStore& store, std::string proxyPath)
    : store_(store), proxyPath_(std::move(proxyPath)) {}

std::string KeychainHelper::account(std::string_view key) const {
  return service_ + "." + std::string(key);
}

std::optional<SecretAccess> KeychainHelper::makeAccess(const std::string& label) const {
  SecretAccess access{label, {}};
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) access.trustedPrograms.push_back(self.string());
  if (std::filesystem::is_regular_file(proxyPath_, ec)) access.trustedPrograms.push_back(proxyPath_);
  return access;
}

void KeychainHelper::save(std::string_view value, std::string_view key) const {
  SecretItem item;
  item.service = service_;
  item.account = account(key);
  item.label = item.account;
  item.data = std::string(value);
  if (key == kAccessTokenKey || key == kRefreshTokenKey) item.access = makeAccess(item.account);
  // In place: the proxy reads the access token for every message, and a
  // delete before the add would make it find none in between. A refused
  // store must not leave the old value to be read as the new one.
  if (!store_.replace(item).ok()) (void)store_.remove(item.service, item.account);
}

std::optional<std::string> KeychainHelper::load(std::string_view key) const {
  auto found = read(key);
  if (!found.ok()) return std::nullopt;
  return std::move(found.value());
}

Result<std::optional<std::string>> KeychainHelper::read(std::string_view key) const {
  auto found = store_.find(service_, account(key));
  if (!found.ok()) return found.error();
  if (!found.value() || !isValidUtf8(*found.value())) return std::optional<std::string>();
  return std::move(found.value());
}

void KeychainHelper::deleteItem(std::string_view key) const {
  (void)store_.remove(service_, account(key));
}

bool KeychainHelper::hasToken() const { return load(kAccessTokenKey).has_value(); }

void KeychainHelper::assign(const std::optional<std::string>& value, std::string_view key) const {
  if (value)
    save(*value, key);
  else
    deleteItem(key);
}

}  // namespace wistmoor
