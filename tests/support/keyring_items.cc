/*
 * Stores, reads and clears keyring items for tests, and puts the session's keyring into states
 * such as locked, waiting for a prompt or hung. Ordinary items go through secret-tool, while large
 * secrets and unlocking use sd-bus directly, because both must pass a secret within a session
 * opened on the same connection. Lock state is read back from the login collection's property
 * instead of being inferred from a call's success. The two classes at the end hold their state for
 * as long as the object lives.
 */
#include "tests/support/keyring_items.h"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tests/support/child_process.h"

namespace wistmoor::test {

bool storeSecret(const std::string& service, const std::string& account, const std::string& value) {
  // The value goes in on standard input, where secret-tool reads it, and not among the arguments.
  // The account doubles as the item's label.
  return runCommand({"secret-tool", "store", "--label=" + account, "service", service, "account", account},
                    value)
             .status == 0;
}

namespace {
// A call to the keyring may wait long on a busy machine; a helper that gave
// up sooner would leave its call to a keyring that answers a caller who has
// gone, which gnome-keyring 42 can abort on.
constexpr uint64_t kKeyringCallUsec = 120'000'000;

// Opens a "plain" transfer session on the connection; empty on failure.
std::string openPlainSession(sd_bus* bus) {
  // The pointers start as null because the unref calls below run on each path, and sd-bus accepts
  // null there. Once r is negative, the remaining steps are skipped.
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  const char* session = nullptr;
  std::string path;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                         "org.freedesktop.Secret.Service", "OpenSession");
  if (r >= 0) r = sd_bus_message_append(call, "sv", "plain", "s", "");
  if (r >= 0) r = sd_bus_call(bus, call, kKeyringCallUsec, nullptr, &reply);
  // The reply holds a variant with the algorithm's output, then the session's object path; the
  // variant must be skipped to reach the path.
  if (r >= 0) r = sd_bus_message_skip(reply, "v");
  if (r >= 0) r = sd_bus_message_read(reply, "o", &session);
  // The string read belongs to the reply, so it is copied before the reply is released.
  if (r >= 0 && session) path = session;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return path;
}
}  // namespace

bool storeLargeSecret(const std::string& service, const std::string& account, const std::string& value) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_message* m = nullptr;
  // The session lasts only as long as the connection that opened it, so CreateItem has to go out
  // on this same bus.
  const std::string sessionPath = openPlainSession(bus);
  int r = sessionPath.empty() ? -EIO : 0;
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                                       "org.freedesktop.Secret.Collection", "CreateItem");
  }
  if (r >= 0) {
    r = sd_bus_message_append(m, "a{sv}", 2, "org.freedesktop.Secret.Item.Label", "s", account.c_str(),
                              "org.freedesktop.Secret.Item.Attributes", "a{ss}", 2, "service", service.c_str(),
                              "account", account.c_str());
  }
  // The Secret Service's secret structure: session path, algorithm parameters (empty for "plain"),
  // the value's bytes and the content type.
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append(m, "o", sessionPath.c_str());
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', "", 0);
  // Appended by length, so a value with NUL bytes is stored whole.
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
  if (r >= 0) r = sd_bus_message_append(m, "s", "text/plain");
  if (r >= 0) r = sd_bus_message_close_container(m);
  // The replace flag: an existing item with the same attributes is overwritten instead of gaining
  // a duplicate.
  if (r >= 0) r = sd_bus_message_append(m, "b", 1);
  if (r >= 0) r = sd_bus_call(bus, m, kKeyringCallUsec, nullptr, &reply);
  // The item's path, or "/" with a prompt when the collection is locked.
  const char* item = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &item);
  // Must be worked out before the unref below, since item points into the reply.
  const bool stored = r >= 0 && item && std::strcmp(item, "/") != 0;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return stored;
}

void clearSecret(const std::string& service, const std::string& account) {
  runCommand({"secret-tool", "clear", "service", service, "account", account});
}

std::optional<std::string> lookupSecret(const std::string& service, const std::string& account) {
  auto result = runCommand({"secret-tool", "lookup", "service", service, "account", account});
  // A nonzero status covers both a missing item and a keyring that could not be asked, which is
  // why clearItems() queries the keyring itself first.
  if (result.status != 0) return std::nullopt;
  return result.out;
}

namespace {
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// The login collection's Locked property as gdbus prints it, "(<true>,)"
// or "(<false>,)"; the status is not 0 when the keyring did not answer.
CommandResult lockedProperty() {
  return runCommand({"gdbus", "call", "--session", "--timeout", "120", "--dest", "org.freedesktop.secrets",
                     "--object-path", kLogin, "--method", "org.freedesktop.DBus.Properties.Get",
                     "org.freedesktop.Secret.Collection", "Locked"});
}

// A failed query prints no property value and so reads as not locked; where the difference
// matters, check the status of lockedProperty() first.
bool isLocked() { return lockedProperty().out.find("true") != std::string::npos; }

std::string named(const KeyringItem& item) { return "\"" + item.first + "\" / \"" + item.second + "\""; }
}  // namespace

std::string keyringUnfitFor(const std::vector<KeyringItem>& items) {
  const auto locked = lockedProperty();
  if (locked.status != 0) return "the session's keyring does not answer: " + locked.err;
  // Looks for "false" and not for the absence of "true", so unexpected output counts as unfit.
  if (locked.out.find("false") == std::string::npos) {
    // Trims the trailing newline: in "(<true>,)\n" the last kept character is at index 8, so 9
    // characters remain. For blank output npos + 1 wraps to 0 and the text is empty.
    return "the session's keyring is locked: " + locked.out.substr(0, locked.out.find_last_not_of(" \n") + 1);
  }
  return clearItems(items);
}

std::string clearItems(const std::vector<KeyringItem>& items) {
  // secret-tool finds no item in a keyring that does not answer either.
  if (lockedProperty().status != 0) return "the session's keyring does not answer, so its items may be left";
  std::string held;
  for (const auto& item : items) {
    clearSecret(item.first, item.second);
    // Clearing reports nothing, so a lookup decides whether the item is gone. Several leftovers
    // are joined by commas into one message.
    if (lookupSecret(item.first, item.second)) held += (held.empty() ? "" : ", ") + named(item);
  }
  return held.empty() ? "" : "the session's keyring keeps " + held + " after clearing";
}

bool lockKeyring() {
  // Lock takes an array of object paths, written here in GVariant text form as
  // ['/org/freedesktop/secrets/collection/login']. The command's own status is ignored; the
  // property read afterwards decides the result.
  runCommand({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
              "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
              std::string("['") + kLogin + "']"});
  return isLocked();
}

bool unlockKeyring() {
  const char* password = std::getenv("WISTMOOR_TEST_KEYRING_PASSWORD");
  if (!password) return false;
  // gnome-keyring's own way to unlock without a prompt: the password goes as
  // a secret of a plain session opened on the same connection.
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  const std::string session = openPlainSession(bus);
  bool ok = !session.empty();
  if (ok) {
    sd_bus_message* call = nullptr;
    // The && chain stops at the first failing step, so the call is sent only when the whole
    // message was built. The secret has the same four-part layout as in storeLargeSecret().
    ok = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                        "UnlockWithMasterPassword") >= 0 &&
         sd_bus_message_append(call, "o", kLogin) >= 0 &&
         sd_bus_message_open_container(call, 'r', "oayays") >= 0 &&
         sd_bus_message_append(call, "o", session.c_str()) >= 0 &&
         sd_bus_message_append_array(call, 'y', "", 0) >= 0 &&
         sd_bus_message_append_array(call, 'y', password, std::strlen(password)) >= 0 &&
         sd_bus_message_append(call, "s", "text/plain") >= 0 && sd_bus_message_close_container(call) >= 0 &&
         sd_bus_call(bus, call, kKeyringCallUsec, nullptr, nullptr) >= 0;
    sd_bus_message_unref(call);
  }
  sd_bus_flush_close_unref(bus);
  return ok && !isLocked();
}

OpenUnlockDialog::OpenUnlockDialog() {
  if (sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return;
  }
  // With flags 0 the request fails when another connection owns the name, instead of queueing for
  // it. sd_bus_close_unref() returns null, which makes open() false. Nothing processes this
  // connection's messages, so calls to the name get no answer.
  if (sd_bus_request_name(bus_, "org.gnome.keyring.SystemPrompter", 0) < 0) bus_ = sd_bus_close_unref(bus_);
}

OpenUnlockDialog::~OpenUnlockDialog() { sd_bus_close_unref(bus_); }

StoppedKeyring::StoppedKeyring() {
  // The process that owns the keyring's bus name, as the bus knows it.
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return;
  sd_bus_creds* creds = nullptr;
  pid_t pid = -1;
  // The check for pid > 0 matters because kill() with 0 or -1 would signal a whole group of
  // processes. pid_ is set only after SIGSTOP was sent, so the destructor resumes only a daemon
  // stopped here.
  if (sd_bus_get_name_creds(bus, "org.freedesktop.secrets", SD_BUS_CREDS_PID, &creds) >= 0 &&
      sd_bus_creds_get_pid(creds, &pid) >= 0 && pid > 0 && ::kill(pid, SIGSTOP) == 0) {
    pid_ = pid;
  }
  sd_bus_creds_unref(creds);
  sd_bus_flush_close_unref(bus);
}

StoppedKeyring::~StoppedKeyring() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace wistmoor::test
