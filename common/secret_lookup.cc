#include "common/secret_lookup.h"

#include <systemd/sd-bus.h>

#include <time.h>

#include <map>
#include <optional>
#include <utility>

#include "common/text.h"

namespace wistmoor {
namespace {

constexpr const char* kDestination = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// A keyring that does not answer within this time, counted over the whole
// read (reconnecting included), reads as empty.
constexpr uint64_t kReadTimeoutUsec = 10'000'000;

uint64_t nowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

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
  uint64_t deadline = 0;  // of the read in progress, CLOCK_MONOTONIC
  std::string session;  // the "plain" transfer session, opened once
  // Item paths found by the previous read, by service and account. Only
  // paths are remembered, never secrets: they let the next read ask for the
  // secrets in the same round trip as the search.
  std::map<std::pair<std::string, std::string>, std::string> knownPaths;

  ~Impl() { disconnect(); }

  // Closes without flushing: a flush first waits, with no time limit, for a
  // connection still being set up, and nothing queued here needs delivery.
  void disconnect() {
    if (bus) sd_bus_close_unref(bus);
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
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, kDestination, kServicePath, kServiceInterface, "OpenSession");
    if (r >= 0) r = sd_bus_message_append(m, "sv", "plain", "s", "");
    int outstanding = 0;
    PendingReply reply;
    if (r >= 0) r = callAsync(m, reply, outstanding);
    sd_bus_message_unref(m);
    if (r < 0 || !await(outstanding) || !reply.ok()) return false;
    const char* path = nullptr;
    if (sd_bus_message_skip(reply.reply, "v") >= 0 && sd_bus_message_read(reply.reply, "o", &path) >= 0) {
      session = path;
    }
    return !session.empty();
  }

  // Every call of a read shares the read's deadline.
  int callAsync(sd_bus_message* message, PendingReply& pending, int& outstanding) {
    const uint64_t now = nowUsec();
    if (now >= deadline) return -ETIMEDOUT;
    pending.outstanding = &outstanding;
    const int r = sd_bus_call_async(bus, &pending.slot, message, &PendingReply::onReply, &pending,
                                    deadline - now);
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

  // Runs the bus until every call sent has its reply, or the read's deadline
  // passes. The deadline is checked here and not left to sd-bus alone: a
  // connection still authenticating has no call timeouts running yet, and
  // sd_bus_process can report nothing to do while a call is still pending.
  bool await(int& outstanding) {
    while (outstanding > 0) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      const uint64_t now = nowUsec();
      if (now >= deadline) return false;
      r = sd_bus_wait(bus, deadline - now);
      if (r < 0 && r != -EINTR) return false;
    }
    return true;
  }

  // Nothing when the call itself failed.
  std::optional<std::map<std::string, std::string>> getSecrets(const std::vector<std::string>& paths) {
    sd_bus_message* m = newGetSecrets(paths);
    if (!m) return std::nullopt;
    int outstanding = 0;
    PendingReply reply;
    const int r = callAsync(m, reply, outstanding);
    sd_bus_message_unref(m);
    if (r < 0 || !await(outstanding) || !reply.ok()) return std::nullopt;
    return readSecrets(reply.reply);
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
      if (!more && nowUsec() < deadline) {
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
  impl_->deadline = nowUsec() + kReadTimeoutUsec;
  if (impl_->tryRead(keys, values)) return values;
  // The bus connection or the keyring's session is gone, or the keyring did
  // not answer: drop the connection, whose late replies nobody waits for.
  impl_->disconnect();
  values.assign(keys.size(), std::string());
  // Start afresh once, within what is left of the time.
  if (nowUsec() < impl_->deadline && !impl_->tryRead(keys, values)) values.assign(keys.size(), std::string());
  if (nowUsec() >= impl_->deadline) impl_->disconnect();
  return values;
}

std::string SecretLookup::read(const SecretKey& key) { return read(std::vector<SecretKey>{key})[0]; }

}  // namespace wistmoor
