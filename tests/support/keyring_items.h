// Keyring items for tests, written and read with secret-tool, the
// command-line client a user would use, so the code under test meets items
// stored by another program.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wistmoor::test {

bool storeSecret(const std::string& service, const std::string& account, const std::string& value);
// As storeSecret, for secrets larger than secret-tool reads from its input
// (8 KiB): written over D-Bus in one CreateItem call. False also when the
// keyring wanted a prompt (a locked collection) instead of storing.
bool storeLargeSecret(const std::string& service, const std::string& account, const std::string& value);
void clearSecret(const std::string& service, const std::string& account);
// The secret as secret-tool prints it, or nothing when there is no item.
std::optional<std::string> lookupSecret(const std::string& service, const std::string& account);

// A keyring item by its "service" and "account" attributes.
using KeyringItem = std::pair<std::string, std::string>;

// Why the session's keyring is not fit to start a test with the items: it
// does not answer, its login collection is locked, or it still holds one of
// them after clearing it. Empty when it is fit. Fixtures check this first,
// so that a keyring left broken by an earlier test fails each later test
// with the reason, not with a wrong value.
std::string keyringUnfitFor(const std::vector<KeyringItem>& items);

// Clears the items; empty when none is left, else which are (or that the
// keyring does not answer), for a fixture's TearDown to report.
std::string clearItems(const std::vector<KeyringItem>& items);

// Locks the session keyring's login collection, and unlocks it again with
// the password that scripts/session.sh created it with. Both without any
// prompt; false when that did not work.
bool lockKeyring();
bool unlockKeyring();

// Takes the bus name of the desktop's unlock dialog while it lives and never
// answers: an unlock that the keyring asks for stays pending, as while a user
// has the dialog open and has not typed the password yet.
class OpenUnlockDialog {
 public:
  OpenUnlockDialog();
  ~OpenUnlockDialog();
  OpenUnlockDialog(const OpenUnlockDialog&) = delete;
  OpenUnlockDialog& operator=(const OpenUnlockDialog&) = delete;
  bool open() const { return bus_ != nullptr; }

 private:
  ::sd_bus* bus_ = nullptr;
};

// Stops the session's keyring daemon (SIGSTOP) while it lives: the daemon
// keeps its bus name and socket but answers nothing, like a hung one. Lets
// it go on (SIGCONT) when destroyed.
class StoppedKeyring {
 public:
  StoppedKeyring();
  ~StoppedKeyring();
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  bool stopped() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace wistmoor::test
