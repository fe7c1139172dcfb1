// A SecretStore in memory for unit tests. It records each operation, and
// each operation can be made to fail, to show what callers do then.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/secret_store.h"

namespace wistmoor::test {

class MemorySecretStore final : public SecretStore {
 public:
  Status remove(const std::string& service, const std::string& account) override;
  Status replace(const SecretItem& item) override;
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override;

  // "remove <account>", "replace <account>", "find <account>", in order.
  std::vector<std::string> operations() const;
  std::vector<SecretItem> items() const;
  std::optional<SecretItem> item(const std::string& account) const;
  // Puts raw bytes in place, as another program might.
  void put(const SecretItem& item);

  bool failRemove = false;
  bool failReplace = false;
  bool failFind = false;
  // Runs at the start of every find, on the thread that reads.
  std::function<void()> beforeFind;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, SecretItem> items_;
  std::vector<std::string> operations_;
};

}  // namespace wistmoor::test
