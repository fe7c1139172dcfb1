#include "common/secret_lookup.h"

#include <systemd/sd-bus.h>

#include <time.h>

#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "common/secret_reply.h"
#include "common/text.h"

namespace wistmoor {
namespace {

constexpr const char* kDestination = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// A keyring that does not answer within this time, counted over the whole
// read (reconnecting included), is reported as not answering.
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

// The D-Bus error a call was answered with, for the failure text.
std::string errorName(const PendingReply& pending) {
  const sd_bus_error* error = pending.reply ? sd_bus_message_get_error(pending.reply) : nullptr;
  return error && error->name ? error->name : "no reply";
}

}  // namespace

struct SecretLookup::Impl {
  sd_bus* bus = nullptr;
  uint64_t deadline = 0;  // of the read in progress, CLOCK_MONOTONIC
  std::string session;  // the "plain" transfer session, opened once
  std::string failure;  // why the last attempt gave up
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
    if (const int r = sd_bus_open_user(&bus); r < 0) {
      bus = nullptr;
      failure = std::string("no session bus: ") + std::strerror(-r);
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
    if (r < 0 || !await(outstanding)) return fail(r);
    if (!reply.ok()) {
      failure = "OpenSession refused: " + errorName(reply);
      return false;
    }
    const char* path = nullptr;
    if (sd_bus_message_skip(reply.reply, "v") >= 0 && sd_bus_message_read(reply.reply, "o", &path) >= 0) {
      session = path;
    }
    if (session.empty()) failure = "OpenSession: unexpected reply";
    return !session.empty();
  }

  // Notes why a call could not be made or awaited; await() has noted its own.
  bool fail(int r) {
    if (r < 0) failure = r == -ETIMEDOUT ? "no answer within 10 s" : std::string("call failed: ") + std::strerror(-r);
    return false;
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
      if (r < 0) {
        failure = std::string("bus connection failed: ") + std::strerror(-r);
        return false;
      }
      if (r > 0) continue;
      const uint64_t now = nowUsec();
      if (now >= deadline) {
        failure = "no answer within 10 s";
        return false;
      }
      r = sd_bus_wait(bus, deadline - now);
      if (r < 0 && r != -EINTR) {
        failure = std::string("bus connection failed: ") + std::strerror(-r);
        return false;
      }
    }
    return true;
  }

  // Nothing when the call failed or its reply could not be read; `failure`
  // then says why.
  std::optional<ItemSecrets> getSecrets(const std::vector<std::string>& paths) {
    sd_bus_message* m = newGetSecrets(paths);
    if (!m) {
      failure = "GetSecrets: cannot build the call";
      return std::nullopt;
    }
    int outstanding = 0;
    PendingReply reply;
    const int r = callAsync(m, reply, outstanding);
    sd_bus_message_unref(m);
    if (r < 0 || !await(outstanding)) {
      fail(r);
      return std::nullopt;
    }
    if (!reply.ok()) {
      failure = "GetSecrets refused: " + errorName(reply);
      return std::nullopt;
    }
    auto secrets = readItemSecrets(reply.reply, kMaxSecretBytes);
    if (!secrets) failure = "GetSecrets: unexpected reply";
    return secrets;
  }

  // One attempt; false when the connection or the session needs reopening,
  // or the keyring did not answer in time. A call the keyring refuses for
  // one item leaves that item NoAnswer and the others as they are.
  bool tryRead(const std::vector<SecretKey>& keys, std::vector<SecretRead>& results) {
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
      if (r < 0) return fail(r);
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

    // The guess is only a head start: when it failed, the secrets are asked
    // for again below.
    ItemSecrets secrets;
    if (prefetch.ok()) {
      if (auto guessedSecrets = readItemSecrets(prefetch.reply, kMaxSecretBytes)) secrets = std::move(*guessedSecrets);
    }

    // A secret counts only when this read's search found its item.
    std::vector<std::string> found(keys.size());
    std::vector<std::string> unread;
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto mapKey = std::make_pair(keys[i].service, keys[i].account);
      std::optional<std::string> path;
      if (searches[i].ok()) path = readFirstUnlockedPath(searches[i].reply);
      if (!path) {
        knownPaths.erase(mapKey);
        results[i] = {SecretRead::State::NoAnswer, {},
                      searches[i].ok() ? "SearchItems: unexpected reply" : "SearchItems refused: " + errorName(searches[i])};
        continue;
      }
      found[i] = std::move(*path);
      if (found[i].empty()) {
        knownPaths.erase(mapKey);
        results[i] = {};  // missing, or locked
        continue;
      }
      knownPaths[mapKey] = found[i];
      if (!secrets.count(found[i])) unread.push_back(found[i]);
    }
    std::string unreadFailure;
    if (!unread.empty()) {
      auto more = getSecrets(unread);
      if (!more && nowUsec() < deadline) {
        // The keyring may have forgotten the session (it restarted, or
        // dropped it): reopen it once.
        session.clear();
        if (!openSession()) return false;
        more = getSecrets(unread);
      }
      if (more) {
        secrets.merge(*more);
      } else {
        unreadFailure = failure;
      }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (found[i].empty()) continue;
      const auto secret = secrets.find(found[i]);
      if (secret != secrets.end()) {
        results[i] = secret->second.tooLarge ? SecretRead{SecretRead::State::TooLarge, {}, {}}
                                             : SecretRead{SecretRead::State::Found, std::move(secret->second.value), {}};
      } else if (!unreadFailure.empty()) {
        results[i] = {SecretRead::State::NoAnswer, {}, unreadFailure};
      } else {
        results[i] = {};  // locked between the search and the read
      }
    }
    return true;
  }
};

SecretLookup::SecretLookup() : impl_(std::make_unique<Impl>()) {}
SecretLookup::~SecretLookup() = default;

std::vector<SecretRead> SecretLookup::lookup(const std::vector<SecretKey>& keys) {
  std::vector<SecretRead> results(keys.size());
  impl_->deadline = nowUsec() + kReadTimeoutUsec;
  impl_->failure.clear();
  if (impl_->tryRead(keys, results)) return results;
  // The bus connection or the keyring's session is gone, or the keyring did
  // not answer: drop the connection, whose late replies nobody waits for.
  impl_->disconnect();
  // Start afresh once, within what is left of the time.
  bool done = false;
  if (nowUsec() < impl_->deadline) {
    results.assign(keys.size(), SecretRead{});
    done = impl_->tryRead(keys, results);
  }
  if (!done) {
    const std::string failure = impl_->failure.empty() ? "no answer within 10 s" : impl_->failure;
    results.assign(keys.size(), SecretRead{SecretRead::State::NoAnswer, {}, failure});
  }
  if (nowUsec() >= impl_->deadline) impl_->disconnect();
  return results;
}

std::vector<std::string> SecretLookup::read(const std::vector<SecretKey>& keys) {
  std::vector<std::string> values;
  for (auto& result : lookup(keys)) {
    values.push_back(result.state == SecretRead::State::Found ? std::move(result.value) : std::string());
  }
  return values;
}

std::string SecretLookup::read(const SecretKey& key) { return read(std::vector<SecretKey>{key})[0]; }

}  // namespace wistmoor
