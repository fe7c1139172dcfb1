/*
 * Works on the session's secret service from outside the program under test, partly by running
 * secret-tool and gdbus and partly by direct sd-bus calls. The functions that send a secret over
 * the bus first open a plain session, name it in the secret, and close the connection once the
 * call is done. Locking and unlocking both read the login collection's Locked property afterwards,
 * so their result rests on the state found and not just on the request. The two classes hold an
 * effect for as long as they live: one owns a bus name, the other keeps a process stopped.
 */
#include "tests/support/keyring_items.h"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/child_process.h"

namespace wistmoor::test {

bool storeSecret(const std::string& service, const std::string& account, const std::string& value) {
  // The account doubles as the item's label. The value is handed over apart from the argument
  // list, so it is not on the tool's command line.
  return runCommand({"secret-tool", "store", "--label=" + account, "service", service, "account", account},
                    value)
             .status == 0;
}

bool storeSecretOverTheBus(const std::string& service, const std::string& account, const std::string& value) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  // `session` will point into this message, so the reply must be kept until the call that names
  // the session has been built.
  sd_bus_message* reply = nullptr;
  const char* session = nullptr;
  // The reply holds a variant and then the session's path. Values are read in order, so the
  // variant has to be skipped first.
  bool ok = sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                               "org.freedesktop.Secret.Service", "OpenSession", nullptr, &reply, "sv", "plain", "s",
                               "") >= 0 &&
            sd_bus_message_skip(reply, "v") >= 0 && sd_bus_message_read(reply, "o", &session) >= 0;
  if (ok) {
    sd_bus_message* call = nullptr;
    // The body is built in the order of its signature, a{sv}(oayays)b: properties, secret, replace
    // flag. The secret is the session, its parameters, the value and the content type. The first
    // step that fails ends the chain, so a half-built call is not sent. The value goes with its
    // length and may hold zero bytes. The final 1 asks the service to replace an item with the
    // same attributes.
    ok = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.secrets",
                                        "/org/freedesktop/secrets/aliases/default",
                                        "org.freedesktop.Secret.Collection", "CreateItem") >= 0 &&
         sd_bus_message_open_container(call, 'a', "{sv}") >= 0 &&
         sd_bus_message_append(call, "{sv}", "org.freedesktop.Secret.Item.Label", "s", account.c_str()) >= 0 &&
         sd_bus_message_append(call, "{sv}", "org.freedesktop.Secret.Item.Attributes", "a{ss}", 2, "service",
                               service.c_str(), "account", account.c_str()) >= 0 &&
         sd_bus_message_close_container(call) >= 0 && sd_bus_message_open_container(call, 'r', "oayays") >= 0 &&
         sd_bus_message_append(call, "o", session) >= 0 && sd_bus_message_append_array(call, 'y', "", 0) >= 0 &&
         sd_bus_message_append_array(call, 'y', value.data(), value.size()) >= 0 &&
         sd_bus_message_append(call, "s", "text/plain") >= 0 && sd_bus_message_close_container(call) >= 0 &&
         sd_bus_message_append(call, "b", 1) >= 0 && sd_bus_call(bus, call, 0, nullptr, nullptr) >= 0;
    // Unref accepts null, so this also holds when the call could not be created.
    sd_bus_message_unref(call);
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return ok;
}

void clearSecret(const std::string& service, const std::string& account) {
  // The exit status is dropped: callers are not told whether there was an item to clear.
  runCommand({"secret-tool", "clear", "service", service, "account", account});
}

std::optional<std::string> lookupSecret(const std::string& service, const std::string& account) {
  auto result = runCommand({"secret-tool", "lookup", "service", service, "account", account});
  // The status decides, not the output: an empty output with status 0 is an empty string, not
  // nullopt.
  if (result.status != 0) return std::nullopt;
  return result.out;
}

namespace {
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

bool isLocked() {
  // gdbus prints the property as text, such as (<true>,), so the word is searched for in the
  // output.
  auto result = runCommand({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", kLogin,
                            "--method", "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection",
                            "Locked"});
  return result.out.find("true") != std::string::npos;
}
}  // namespace

bool lockKeyring() {
  // The method takes an array of object paths, written here as gdbus parses it: ['/org/...']. Its
  // result is not looked at; isLocked() below decides.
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
  // As in storeSecretOverTheBus, `session` borrows from this reply.
  sd_bus_message* reply = nullptr;
  const char* session = nullptr;
  bool ok = sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                               "org.freedesktop.Secret.Service", "OpenSession", nullptr, &reply, "sv", "plain", "s",
                               "") >= 0 &&
            sd_bus_message_skip(reply, "v") >= 0 && sd_bus_message_read(reply, "o", &session) >= 0;
  if (ok) {
    sd_bus_message* call = nullptr;
    // The arguments are the collection's path and a secret with the same four fields as in
    // storeSecretOverTheBus.
    ok = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                        "UnlockWithMasterPassword") >= 0 &&
         sd_bus_message_append(call, "o", kLogin) >= 0 &&
         sd_bus_message_open_container(call, 'r', "oayays") >= 0 &&
         sd_bus_message_append(call, "o", session) >= 0 &&
         sd_bus_message_append_array(call, 'y', "", 0) >= 0 &&
         sd_bus_message_append_array(call, 'y', password, std::strlen(password)) >= 0 &&
         sd_bus_message_append(call, "s", "text/plain") >= 0 && sd_bus_message_close_container(call) >= 0 &&
         sd_bus_call(bus, call, 0, nullptr, nullptr) >= 0;
    sd_bus_message_unref(call);
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  // Both tests are needed: isLocked() is also false when its output merely lacks "true", so a
  // failed unlock call must count by itself.
  return ok && !isLocked();
}

OpenUnlockDialog::OpenUnlockDialog() {
  if (sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return;
  }
  // With flags 0 the request fails if the name already has an owner. sd_bus_close_unref returns
  // null, which makes open() false. Once the name is held, nothing processes the connection, and
  // so calls to it get no answer.
  if (sd_bus_request_name(bus_, "org.gnome.keyring.SystemPrompter", 0) < 0) bus_ = sd_bus_close_unref(bus_);
}

// Closing the connection gives the name back; a null bus_ is accepted.
OpenUnlockDialog::~OpenUnlockDialog() { sd_bus_close_unref(bus_); }

StoppedKeyring::StoppedKeyring() {
  // The process that owns the keyring's bus name, as the bus knows it.
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return;
  sd_bus_creds* creds = nullptr;
  pid_t pid = -1;
  // pid_ is set only after SIGSTOP was sent, so the destructor continues just what was stopped
  // here. The pid > 0 test matters because kill() takes zero and negative values as process
  // groups.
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
