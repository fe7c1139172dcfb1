#include "common/secret_lookup.h"

#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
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
constexpr const char* kTimedOut = "no answer within 10 s";
// The bus's own time limit on a call comes a little after the read's, so
// that a read which runs out says so in its own words.
constexpr uint64_t kCallGraceUsec = 1'000'000;

uint64_t nowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// One reply awaited from an asynchronous call. Its address is handed to
// sd-bus, so it stays where it is while the call is out.
struct PendingReply {
  sd_bus_slot* slot = nullptr;
  sd_bus_message* reply = nullptr;
  int* outstanding = nullptr;

  PendingReply() = default;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { clear(); }

  // Drops the call: a reply that comes later reaches nobody.
  void clear() {
    slot = sd_bus_slot_unref(slot);
    reply = sd_bus_message_unref(reply);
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

// A path as a D-Bus address value: bytes outside the few that may stand as
// they are go %-escaped.
std::string escapeAddressValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : value) {
    if (std::isalnum(c) || std::strchr("-_/.\\*", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

bool isUsersSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

// What a user can set when the bus was not found or could not be used.
std::string busAdvice() {
  return "set DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + std::to_string(::getuid()) +
         "/bus (the desktop session's bus) in the \"env\" of the assistant's server entry";
}

}  // namespace

SessionBusAddress findSessionBus() {
  SessionBusAddress found;
  if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given) {
    found.address = given;
    found.tried = "DBUS_SESSION_BUS_ADDRESS=\"" + escapeControls(given) + "\"";
    found.fromEnvironment = true;
    return found;
  }
  std::string path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    path = std::string(runtime) + "/bus";
  } else {
    path = "/run/user/" + std::to_string(::getuid()) + "/bus";
  }
  found.tried = "DBUS_SESSION_BUS_ADDRESS is not set, and " + escapeControls(path);
  if (isUsersSocket(path)) {
    found.address = "unix:path=" + escapeAddressValue(path);
  } else {
    found.tried += " is not a socket of this user";
  }
  return found;
}

struct SecretLookup::Impl {
  // One read in progress, from start() to its `done`.
  struct Read {
    std::vector<SecretKey> keys;
    Done done;
    uint64_t deadline = 0;  // CLOCK_MONOTONIC
    enum class Phase { Start, AwaitSession, Searching, Reading, Finished } phase = Phase::Start;
    bool restarted = false;  // started afresh once after the connection failed
    bool reopened = false;   // reopened the session once for its secrets
    unsigned connection = 0;  // the connection its calls went out on
    unsigned session = 0;     // the session its secrets were asked for in
    int outstanding = 0;
    std::vector<PendingReply> searches;
    PendingReply prefetch, secretsCall;
    ItemSecrets secrets;
    std::vector<std::string> found;  // item paths; empty: missing or locked
    std::vector<std::string> unread;
    std::vector<SecretRead> results;

    void dropCalls() {
      searches = std::vector<PendingReply>();
      prefetch.clear();
      secretsCall.clear();
      outstanding = 0;
    }
  };

  sd_bus* bus = nullptr;
  unsigned connection = 0;  // counts connections, so a read knows its own is gone
  std::string busFailure;   // why the connection failed or ended
  std::string session;      // the "plain" transfer session, opened once
  unsigned sessionNumber = 0;
  // The OpenSession call in flight, shared by every read that waits for it.
  std::unique_ptr<PendingReply> opening;
  int openingOutstanding = 0;
  std::string sessionFailure;  // why the last OpenSession failed
  // Item paths found by the previous read, by service and account. Only
  // paths are remembered, never secrets: they let the next read ask for the
  // secrets in the same round trip as the search.
  std::map<std::pair<std::string, std::string>, std::string> knownPaths;
  std::list<std::unique_ptr<Read>> reads;

  ~Impl() {
    reads.clear();
    disconnect("");
  }

  // Closes without flushing: a flush first waits, with no time limit, for a
  // connection still being set up, and nothing queued here needs delivery.
  void disconnect(std::string why) {
    opening.reset();
    if (bus) sd_bus_close_unref(bus);
    bus = nullptr;
    session.clear();
    ++connection;
    busFailure = std::move(why);
  }

  bool connect() {
    if (bus) return true;
    const SessionBusAddress where = findSessionBus();
    if (where.address.empty()) {
      busFailure = "no session bus: " + where.tried + "; " + busAdvice();
      return false;
    }
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, where.address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
      bus = sd_bus_close_unref(bus);
      busFailure = "cannot use the session bus at " + where.tried + ": " + std::strerror(-r);
      if (where.fromEnvironment) busFailure += "; " + busAdvice();
      return false;
    }
    ++connection;
    return true;
  }

  int callAsync(sd_bus_message* message, PendingReply& pending, int& outstanding, uint64_t deadline) {
    const uint64_t now = nowUsec();
    if (now >= deadline) return -ETIMEDOUT;
    pending.outstanding = &outstanding;
    const int r = sd_bus_call_async(bus, &pending.slot, message, &PendingReply::onReply, &pending,
                                    deadline - now + kCallGraceUsec);
    if (r >= 0) ++outstanding;
    return r;
  }

  static std::string callFailure(int r) {
    return r == -ETIMEDOUT ? kTimedOut : std::string("call failed: ") + std::strerror(-r);
  }

  // Sends OpenSession unless one is out already; false when it cannot go.
  bool openSession(uint64_t deadline) {
    if (opening) return true;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, kDestination, kServicePath, kServiceInterface, "OpenSession");
    if (r >= 0) r = sd_bus_message_append(m, "sv", "plain", "s", "");
    opening = std::make_unique<PendingReply>();
    openingOutstanding = 0;
    if (r >= 0) r = callAsync(m, *opening, openingOutstanding, deadline);
    sd_bus_message_unref(m);
    if (r < 0) {
      opening.reset();
      sessionFailure = callFailure(r);
      return false;
    }
    return true;
  }

  // Takes the OpenSession reply once it is in.
  void takeSessionReply() {
    if (!opening || openingOutstanding > 0) return;
    const PendingReply& reply = *opening;
    if (!reply.ok()) {
      sessionFailure = "OpenSession refused: " + errorName(reply);
    } else {
      const char* path = nullptr;
      if (sd_bus_message_skip(reply.reply, "v") >= 0 && sd_bus_message_read(reply.reply, "o", &path) >= 0 && path) {
        session = path;
        ++sessionNumber;
      }
      if (session.empty()) sessionFailure = "OpenSession: unexpected reply";
    }
    opening.reset();
  }

  sd_bus_message* newGetSecrets(const std::vector<std::string>& paths) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, kDestination, kServicePath, kServiceInterface, "GetSecrets") < 0) {
      return nullptr;
    }
    bool ok = sd_bus_message_open_container(m, 'a', "o") >= 0;
    for (const auto& path : paths) ok = ok && sd_bus_message_append(m, "o", path.c_str()) >= 0;
    ok = ok && sd_bus_message_close_container(m) >= 0;
    ok = ok && sd_bus_message_append(m, "o", session.c_str()) >= 0;
    if (!ok) m = sd_bus_message_unref(m);
    return m;
  }

  void finishAll(Read& read, const std::string& failure) {
    read.dropCalls();
    read.results.assign(read.keys.size(), SecretRead{SecretRead::State::NoAnswer, {}, failure});
    read.phase = Read::Phase::Finished;
  }

  // The connection went or the session could not be had: once per read,
  // start afresh on a new connection, within what is left of its time.
  void restartOrFail(Read& read, const std::string& failure) {
    if (read.restarted || nowUsec() >= read.deadline) return finishAll(read, failure);
    read.restarted = true;
    read.dropCalls();
    if (read.connection == connection) disconnect(failure);
    read.phase = Read::Phase::Start;
  }

  // Every search, and the secrets of the items found last time, at once:
  // one round trip when nothing changed in between.
  void sendSearches(Read& read) {
    read.connection = connection;
    read.session = sessionNumber;
    read.searches = std::vector<PendingReply>(read.keys.size());
    for (size_t i = 0; i < read.keys.size(); ++i) {
      sd_bus_message* m = nullptr;
      int r = sd_bus_message_new_method_call(bus, &m, kDestination, kServicePath, kServiceInterface, "SearchItems");
      if (r >= 0) {
        r = sd_bus_message_append(m, "a{ss}", 2, "service", read.keys[i].service.c_str(), "account",
                                  read.keys[i].account.c_str());
      }
      if (r >= 0) r = callAsync(m, read.searches[i], read.outstanding, read.deadline);
      sd_bus_message_unref(m);
      if (r < 0) return restartOrFail(read, callFailure(r));
    }
    std::vector<std::string> guessed;
    for (const auto& key : read.keys) {
      auto known = knownPaths.find({key.service, key.account});
      if (known != knownPaths.end()) guessed.push_back(known->second);
    }
    if (!guessed.empty()) {
      if (sd_bus_message* m = newGetSecrets(guessed)) {
        callAsync(m, read.prefetch, read.outstanding, read.deadline);
        sd_bus_message_unref(m);
      }
    }
    read.phase = Read::Phase::Searching;
  }

  // What the searches found; then the secrets not yet in hand are asked for.
  void takeSearches(Read& read) {
    // The guess is only a head start: when it failed, the secrets are asked
    // for again below.
    if (read.prefetch.ok()) {
      if (auto guessed = readItemSecrets(read.prefetch.reply, kMaxSecretBytes)) read.secrets = std::move(*guessed);
    }
    // A secret counts only when this read's search found its item.
    read.results.assign(read.keys.size(), SecretRead{});
    read.found.assign(read.keys.size(), std::string());
    read.unread.clear();
    for (size_t i = 0; i < read.keys.size(); ++i) {
      const auto mapKey = std::make_pair(read.keys[i].service, read.keys[i].account);
      const PendingReply& search = read.searches[i];
      std::optional<std::string> path;
      if (search.ok()) path = readFirstUnlockedPath(search.reply);
      if (!path) {
        knownPaths.erase(mapKey);
        read.results[i] = {SecretRead::State::NoAnswer, {},
                           search.ok() ? "SearchItems: unexpected reply" : "SearchItems refused: " + errorName(search)};
        continue;
      }
      read.found[i] = std::move(*path);
      if (read.found[i].empty()) {
        knownPaths.erase(mapKey);
        continue;  // missing, or locked
      }
      knownPaths[mapKey] = read.found[i];
      if (!read.secrets.count(read.found[i])) read.unread.push_back(read.found[i]);
    }
    read.dropCalls();
    if (read.unread.empty()) return finishResults(read, "");
    sendGetSecrets(read);
  }

  void sendGetSecrets(Read& read) {
    read.connection = connection;
    read.session = sessionNumber;
    sd_bus_message* m = newGetSecrets(read.unread);
    if (!m) return finishResults(read, "GetSecrets: cannot build the call");
    const int r = callAsync(m, read.secretsCall, read.outstanding, read.deadline);
    sd_bus_message_unref(m);
    if (r < 0) return finishResults(read, callFailure(r));
    read.phase = Read::Phase::Reading;
  }

  void takeSecrets(Read& read) {
    std::string failure;
    if (!read.secretsCall.ok()) {
      failure = "GetSecrets refused: " + errorName(read.secretsCall);
    } else if (auto more = readItemSecrets(read.secretsCall.reply, kMaxSecretBytes)) {
      read.secrets.merge(*more);
      return finishResults(read, "");
    } else {
      failure = "GetSecrets: unexpected reply";
    }
    read.dropCalls();
    if (!read.reopened && nowUsec() < read.deadline) {
      // The keyring may have forgotten the session (it restarted, or
      // dropped it): reopen it once.
      read.reopened = true;
      if (read.session == sessionNumber) session.clear();
      read.phase = Read::Phase::AwaitSession;
      return;
    }
    finishResults(read, failure);
  }

  void finishResults(Read& read, const std::string& unreadFailure) {
    read.dropCalls();
    for (size_t i = 0; i < read.keys.size(); ++i) {
      if (read.found[i].empty()) continue;
      const auto secret = read.secrets.find(read.found[i]);
      if (secret != read.secrets.end()) {
        read.results[i] = secret->second.tooLarge
                              ? SecretRead{SecretRead::State::TooLarge, {}, {}}
                              : SecretRead{SecretRead::State::Found, std::move(secret->second.value), {}};
      } else if (!unreadFailure.empty()) {
        read.results[i] = {SecretRead::State::NoAnswer, {}, unreadFailure};
      } else {
        read.results[i] = {};  // locked between the search and the read
      }
    }
    read.phase = Read::Phase::Finished;
  }

  // With the session open, the read's calls go out; without, it is asked for
  // or its failure taken. False while its reply is awaited.
  bool moveOnWithSession(Read& read) {
    if (!session.empty()) {
      if (read.reopened) {
        sendGetSecrets(read);
      } else {
        sendSearches(read);
      }
      return true;
    }
    if (opening) return false;
    if (!sessionFailure.empty()) {
      std::string failure = std::exchange(sessionFailure, {});
      restartOrFail(read, failure);
      return true;
    }
    if (!openSession(read.deadline)) {
      restartOrFail(read, std::exchange(sessionFailure, {}));
      return true;
    }
    return false;
  }

  // Moves the read on as far as it goes without waiting.
  void advance(Read& read) {
    for (;;) {
      const bool ownConnectionGone = read.connection != connection;
      switch (read.phase) {
        case Read::Phase::Finished:
          return;
        case Read::Phase::Start:
          if (!connect()) return finishAll(read, busFailure);
          read.connection = connection;
          read.phase = Read::Phase::AwaitSession;
          continue;
        case Read::Phase::AwaitSession:
          if (ownConnectionGone) {
            restartOrFail(read, busFailure);
            continue;
          }
          if (!moveOnWithSession(read)) return;
          continue;
        case Read::Phase::Searching:
        case Read::Phase::Reading:
          if (ownConnectionGone) {
            restartOrFail(read, busFailure);
            continue;
          }
          if (read.outstanding > 0) return;
          if (read.phase == Read::Phase::Searching) {
            takeSearches(read);
          } else {
            takeSecrets(read);
          }
          continue;
      }
    }
  }

  // Takes every message the bus has for us; a failing bus is let go.
  void drainBus() {
    if (!bus) return;
    for (;;) {
      const int r = sd_bus_process(bus, nullptr);
      if (r == 0) return;
      if (r < 0) return disconnect(std::string("bus connection failed: ") + std::strerror(-r));
    }
  }

  // Ends the reads whose time is up and moves the others on; true when one
  // ran out of time.
  bool moveReadsOn() {
    const uint64_t now = nowUsec();
    bool timedOut = false;
    for (auto& read : reads) {
      if (read->phase != Read::Phase::Finished && now >= read->deadline) {
        finishAll(*read, kTimedOut);
        timedOut = true;
        continue;
      }
      advance(*read);
    }
    return timedOut;
  }

  std::vector<std::unique_ptr<Read>> takeFinishedReads() {
    std::vector<std::unique_ptr<Read>> finished;
    for (auto it = reads.begin(); it != reads.end();) {
      if ((*it)->phase == Read::Phase::Finished) {
        finished.push_back(std::move(*it));
        it = reads.erase(it);
      } else {
        ++it;
      }
    }
    return finished;
  }

  void process() {
    drainBus();
    // Each OpenSession reply speaks for the reads that wait on it; the
    // failure of one that nobody is left to take is not kept.
    takeSessionReply();
    const bool timedOut = moveReadsOn();
    sessionFailure.clear();
    std::vector<std::unique_ptr<Read>> finished = takeFinishedReads();
    // A bus that never finished setting up the connection gets a new one
    // for the next read, but a slow keyring on a working bus keeps it:
    // gnome-keyring 42 aborts on an OpenSession whose caller has gone, and
    // the one D-Bus starts in its place is locked.
    if (timedOut && reads.empty() && !(bus && sd_bus_is_ready(bus) > 0)) disconnect(kTimedOut);
    for (auto& read : finished) {
      if (read->done) read->done(std::move(read->results));
    }
  }
};

SecretLookup::SecretLookup() : impl_(std::make_unique<Impl>()) {}
SecretLookup::~SecretLookup() = default;

void SecretLookup::start(std::vector<SecretKey> keys, Done done) {
  auto read = std::make_unique<Impl::Read>();
  read->keys = std::move(keys);
  read->done = std::move(done);
  read->deadline = nowUsec() + kReadTimeoutUsec;
  impl_->reads.push_back(std::move(read));
}

bool SecretLookup::busy() const { return !impl_->reads.empty(); }

SecretLookup::Wait SecretLookup::wait() const {
  Wait wait;
  if (impl_->reads.empty()) return wait;
  for (const auto& read : impl_->reads) {
    // A read not yet moved on is due at once.
    const uint64_t due = read->phase == Impl::Read::Phase::Start ? 0 : read->deadline;
    wait.dueUsec = std::min(wait.dueUsec, due);
  }
  if (sd_bus* bus = impl_->bus) {
    wait.fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    wait.events = events > 0 ? static_cast<short>(events) : 0;
    uint64_t busDue = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &busDue) >= 0) wait.dueUsec = std::min(wait.dueUsec, busDue);
  }
  return wait;
}

int SecretLookup::Wait::timeoutMs() const {
  if (dueUsec == UINT64_MAX) return -1;
  const uint64_t now = nowUsec();
  if (dueUsec <= now) return 0;
  return static_cast<int>(std::min<uint64_t>((dueUsec - now + 999) / 1000, INT_MAX));
}

void SecretLookup::process() { impl_->process(); }

std::vector<SecretRead> SecretLookup::lookup(const std::vector<SecretKey>& keys) {
  std::optional<std::vector<SecretRead>> results;
  start(keys, [&results](std::vector<SecretRead> read) { results = std::move(read); });
  process();
  while (!results) {
    const Wait due = wait();
    pollfd p{due.fd, due.events, 0};
    ::poll(&p, due.fd >= 0 ? 1 : 0, due.timeoutMs());
    process();
  }
  return std::move(*results);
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
