#include "common/secret_lookup.h"

#include <systemd/sd-bus.h>

#include <map>
#include <optional>
#include <utility>

#include "common/text.h"

namespace wistmoor {
namespace {

constexpr const char* kDestination = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// A keyring that does not answer within this time reads as empty.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

// One reply awaited from an asynchronous call.
struct PendingReply {
  sd_bus_slot* slot = nullptr;
  sd_bus_message* reply = nullptr;
  int* outstanding = nullptr;

  ~PendingReply() {
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(reply);
  }
  bool ok() const { return reply && !sd_bus_message_is_method_error(reply, nullptr); }

  static int onReply(sd_bus_message* message, void* user, sd_bus_error*) {
    auto* self = static_cast<PendingReply*>(user);
    self->reply = sd_bus_message_ref(message);
    --*self->outstanding;
    return 0;
  }
};

// Reads the (unlocked, locked) answer of SearchItems; returns the first
// unlocked item path, or empty text.
std::string firstUnlockedPath(sd_bus_message* reply) {
  char** unlocked = nullptr;
  std::string path;
  if (sd_bus_message_read_strv(reply, &unlocked) >= 0 && unlocked && unlocked[0]) path = unlocked[0];
  if (unlocked) {
    for (char** p = unlocked; *p; ++p) free(*p);
    free(unlocked);
  }
  return path;
}

// Reads the a{o(oayays)} answer of GetSecrets into path -> secret bytes.
std::map<std::string, std::string> readSecrets(sd_bus_message* reply) {
  std::map<std::string, std::string> secrets;
  if (sd_bus_message_enter_container(reply, 'a', "{o(oayays)}") < 0) return secrets;
  while (sd_bus_message_enter_container(reply, 'e', "o(oayays)") > 0) {
    const char* path = nullptr;
    const char* session = nullptr;
    const void* parameters = nullptr;
    const void* value = nullptr;
    const char* contentType = nullptr;
    size_t parametersSize = 0, valueSize = 0;
    if (sd_bus_message_read(reply, "o", &path) < 0 ||
        sd_bus_message_enter_container(reply, 'r', "oayays") < 0 ||
        sd_bus_message_read(reply, "o", &session) < 0 ||
        sd_bus_message_read_array(reply, 'y', &parameters, &parametersSize) < 0 ||
        sd_bus_message_read_array(reply, 'y', &value, &valueSize) < 0 ||
        sd_bus_message_read(reply, "s", &contentType) < 0 ||
        sd_bus_message_exit_container(reply) < 0 || sd_bus_message_exit_container(reply) < 0) {
      return {};
    }
    secrets[path] = std::string(static_cast<const char*>(value), valueSize);
  }
  return secrets;
}

}  // namespace

struct SecretLookup::Impl {
  sd_bus* bus = nullptr;
  std::string session;  // the "plain" transfer session, opened once
  // Item paths found by the previous read, by service and account. Only
  // paths are remembered, never secrets: they let the next read ask for the
  // secrets in the same round trip as the search.
  std::map<std::pair<std::string, std::string>, std::string> knownPaths;

  ~Impl() { disconnect(); }

  void disconnect() {
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
    session.clear();
  }

  bool connect() {
    if (bus) return true;
    if (sd_bus_open_user(&bus) < 0) {
      bus = nullptr;
      return false;
    }
    return true;
  }

  bool openSession() {
    if (!session.empty()) return true;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, kDestination, kServicePath, kServiceInterface,
                                     "OpenSession", &error, &reply, "sv", "plain", "s", "");
    const char* path = nullptr;
    if (r >= 0 && sd_bus_message_skip(reply, "v") >= 0 && sd_bus_message_read(reply, "o", &path) >= 0) {
      session = path;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return !session.empty();
  }

  int callAsync(sd_bus_message* message, PendingReply& pending, int& outstanding) {
    pending.outstanding = &outstanding;
    const int r = sd_bus_call_async(bus, &pending.slot, message, &PendingReply::onReply, &pending,
                                    kCallTimeoutUsec);
    if (r >= 0) ++outstanding;
    return r;
  }

  sd_bus_message* newGetSecrets(const std::vector<std::string>& paths) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, kDestination, kServicePath, kServiceInterface,
                                       "GetSecrets") < 0) {
      return nullptr;
    }
    bool ok = sd_bus_message_open_container(m, 'a', "o") >= 0;
    for (const auto& path : paths) ok = ok && sd_bus_message_append(m, "o", path.c_str()) >= 0;
    ok = ok && sd_bus_message_close_container(m) >= 0;
    ok = ok && sd_bus_message_append(m, "o", session.c_str()) >= 0;
    if (!ok) m = sd_bus_message_unref(m);
    return m;
  }

  // Runs the bus until every call sent has its reply (or timed out).
  bool await(int& outstanding) {
    while (outstanding > 0) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      r = sd_bus_wait(bus, UINT64_MAX);
      if (r < 0 && r != -EINTR) return false;
    }
    return true;
  }

  // Nothing when the call itself failed.
  std::optional<std::map<std::string, std::string>> getSecrets(const std::vector<std::string>& paths) {
    sd_bus_message* m = newGetSecrets(paths);
    if (!m) return std::nullopt;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, m, kCallTimeoutUsec, nullptr, &reply);
    sd_bus_message_unref(m);
    std::optional<std::map<std::string, std::string>> secrets;
    if (r >= 0) secrets = readSecrets(reply);
    sd_bus_message_unref(reply);
    return secrets;
  }

  // One attempt; false when the connection or the session needs reopening.
  bool tryRead(const std::vector<SecretKey>& keys, std::vector<std::string>& values) {
    if (!connect() || !openSession()) return false;

    // Send every search, and the secrets of the items found last time, at
    // once: one round trip when nothing changed in between.
    int outstanding = 0;
    std::vector<PendingReply> searches(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      sd_bus_message* m = nullptr;
      int r = sd_bus_message_new_method_call(bus, &m, kDestination, kServicePath, kServiceInterface,
                                             "SearchItems");
      if (r >= 0) {
        r = sd_bus_message_append(m, "a{ss}", 2, "service", keys[i].service.c_str(), "account",
                                  keys[i].account.c_str());
      }
      if (r >= 0) r = callAsync(m, searches[i], outstanding);
      sd_bus_message_unref(m);
      if (r < 0) return false;
    }
    std::vector<std::string> guessed;
    for (const auto& key : keys) {
      auto known = knownPaths.find({key.service, key.account});
      if (known != knownPaths.end()) guessed.push_back(known->second);
    }
    PendingReply prefetch;
    if (!guessed.empty()) {
      if (sd_bus_message* m = newGetSecrets(guessed)) {
        callAsync(m, prefetch, outstanding);
        sd_bus_message_unref(m);
      }
    }
    if (!await(outstanding)) return false;

    std::map<std::string, std::string> secrets;
    if (prefetch.ok()) secrets = readSecrets(prefetch.reply);

    // A secret counts only when this read's search found its item.
    std::vector<std::string> found(keys.size());
    std::vector<std::string> missing;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (searches[i].ok()) found[i] = firstUnlockedPath(searches[i].reply);
      const auto mapKey = std::make_pair(keys[i].service, keys[i].account);
      if (found[i].empty()) {
        knownPaths.erase(mapKey);
        continue;
      }
      knownPaths[mapKey] = found[i];
      if (!secrets.count(found[i])) missing.push_back(found[i]);
    }
    if (!missing.empty()) {
      auto more = getSecrets(missing);
      if (!more) {
        // The keyring may have forgotten the session (it restarted, or
        // dropped it): reopen it once.
        session.clear();
        if (!openSession()) return false;
        more = getSecrets(missing);
      }
      if (more) secrets.merge(*more);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      auto secret = secrets.find(found[i]);
      if (!found[i].empty() && secret != secrets.end()) values[i] = std::string(trimSpace(secret->second));
    }
    return true;
  }
};

SecretLookup::SecretLookup() : impl_(std::make_unique<Impl>()) {}
SecretLookup::~SecretLookup() = default;

std::vector<std::string> SecretLookup::read(const std::vector<SecretKey>& keys) {
  std::vector<std::string> values(keys.size());
  if (impl_->tryRead(keys, values)) return values;
  // The bus connection or the keyring's session is gone: start afresh once.
  impl_->disconnect();
  values.assign(keys.size(), std::string());
  if (!impl_->tryRead(keys, values)) values.assign(keys.size(), std::string());
  return values;
}

std::string SecretLookup::read(const SecretKey& key) { return read(std::vector<SecretKey>{key})[0]; }

}  // namespace wistmoor
