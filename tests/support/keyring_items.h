// Keyring items for tests, written and read with secret-tool, the
// command-line client a user would use, so the code under test meets items
// stored by another program.
#pragma once

#include <optional>
#include <string>

namespace wistmoor::test {

bool storeSecret(const std::string& service, const std::string& account, const std::string& value);
void clearSecret(const std::string& service, const std::string& account);
// The secret as secret-tool prints it, or nothing when there is no item.
std::optional<std::string> lookupSecret(const std::string& service, const std::string& account);

// Locks the session keyring's login collection, and unlocks it again with
// the password that scripts/session.sh created it with. Both without any
// prompt; false when that did not work.
bool lockKeyring();
bool unlockKeyring();

}  // namespace wistmoor::test
