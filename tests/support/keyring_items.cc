#include "tests/support/keyring_items.h"

#include "tests/support/child_process.h"

namespace wistmoor::test {

bool storeSecret(const std::string& service, const std::string& account, const std::string& value) {
  return runCommand({"secret-tool", "store", "--label=" + account, "service", service, "account", account},
                    value)
             .status == 0;
}

void clearSecret(const std::string& service, const std::string& account) {
  runCommand({"secret-tool", "clear", "service", service, "account", account});
}

std::optional<std::string> lookupSecret(const std::string& service, const std::string& account) {
  auto result = runCommand({"secret-tool", "lookup", "service", service, "account", account});
  if (result.status != 0) return std::nullopt;
  return result.out;
}

}  // namespace wistmoor::test
