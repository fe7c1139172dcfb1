// The desktop's store of secrets, reduced to what the keychain items need:
// remove by service and account, store one item's data in place, find one
// item's data.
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
  // Stores the data under the item's service and account. An item that is
  // there already gets the new data and label in place, so that a reader at
  // any moment finds either the old data or the new, never nothing;
  // otherwise one item is created.
  virtual Status replace(const SecretItem& item) = 0;
  // The data of the one item with this service and account, or nullopt when
  // there is none.
  virtual Result<std::optional<std::string>> find(const std::string& service,
                                                  const std::string& account) = 0;
};

}  // namespace wistmoor
