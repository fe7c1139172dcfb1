/*
 * Keeps secrets in a map keyed by service and account, under a mutex that also guards the
 * operation log. Each of remove, replace and find logs itself first and then checks its failure
 * switch, so refused calls show up in operations() but leave the items untouched.
 */
#include "tests/support/app_memory_secret_store.h"

namespace wistmoor::test {

Status MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  operations_.push_back("remove " + account);
  if (failRemove) return Error{"remove refused"};
  // Erasing a key that is absent also counts as success.
  items_.erase({service, account});
  return {};
}

Status MemorySecretStore::replace(const SecretItem& item) {
  std::lock_guard lock(mutex_);
  operations_.push_back("replace " + item.account);
  if (failReplace) return Error{"replace refused"};
  // One step under the lock: a reader finds the old item or the new one.
  items_[{item.service, item.account}] = item;
  return {};
}

Result<std::optional<std::string>> MemorySecretStore::find(const std::string& service,
                                                           const std::string& account) {
  // Runs before the lock is taken, so the hook can call put or another method here without
  // deadlocking.
  if (beforeFind) beforeFind();
  std::lock_guard lock(mutex_);
  operations_.push_back("find " + account);
  if (failFind) return Error{"find refused"};
  auto it = items_.find({service, account});
  // A missing item is a successful result holding an empty optional, which callers can tell apart
  // from an Error.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.data);
}

std::vector<std::string> MemorySecretStore::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<SecretItem> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  std::vector<SecretItem> all;
  for (const auto& [key, item] : items_) all.push_back(item);
  return all;
}

std::optional<SecretItem> MemorySecretStore::item(const std::string& account) const {
  std::lock_guard lock(mutex_);
  // Matches on the account alone. If several services share it, the one that sorts first wins, as
  // the map orders by service.
  for (const auto& [key, item] : items_)
    if (key.second == account) return item;
  return std::nullopt;
}

// Neither logged nor subject to failReplace, so a test can set up items without disturbing what it
// checks.
void MemorySecretStore::put(const SecretItem& item) {
  std::lock_guard lock(mutex_);
  items_[{item.service, item.account}] = item;
}

}  // namespace wistmoor::test
