// The desktop's store of secrets, reduced to what the keychain items need:
// remove by service and account, add one item, find one item's data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace wistmoor {

/// Who may read an item without asking: the programs in order, and the text
/// shown when the store asks the user.
struct SecretAccess {
  std::string label;
  std::vector<std::string> trustedPrograms;
};

struct SecretItem {
  std::string service;
  std::string account;
  std::string label;
  std::string data;
  std::optional<SecretAccess> access;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Removes every item with this service and account; none is fine.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
  virtual Status add(const SecretItem& item) = 0;
  // The data of the one item with this service and account, or nullopt when
  // there is none.
  virtual Result<std::optional<std::string>> find(const std::string& service,
                                                  const std::string& account) = 0;
};

}  // namespace wistmoor
