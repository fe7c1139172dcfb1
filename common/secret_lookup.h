// Reads generic secrets from the desktop keyring (the freedesktop Secret
// Service) by their "service" and "account" attributes, whatever program
// stored them.
//
// Every read goes to the keyring: no secret is ever cached. To keep a read
// cheap enough to do for every message, the reader talks D-Bus directly
// (sd-bus), keeps one connection and one "plain" transfer session for the
// life of the process, and pipelines the lookups of several items into one
// round trip. A locked item reads as absent: nothing ever prompts the user.
//
// Reads run side by side on the one connection, each within its own 10 s:
// start() begins one, and an event loop moves them on by watching wait()
// and calling process(). lookup() is the same read, waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/secret_size.h"

namespace wistmoor {

struct SecretKey {
  std::string service;
  std::string account;
};

// What one read found for one item.
struct SecretRead {
  enum class State {
    Found,     // `value` holds the secret, white space trimmed (it may be empty)
    Missing,   // no such item, or it is locked
    TooLarge,  // the secret is over kMaxSecretBytes and was not read
    NoAnswer,  // the keyring did not answer in time, or refused the call
  };
  State state = State::Missing;
  std::string value;
  // For NoAnswer: what went wrong, in a few words (never a secret).
  std::string failure;
};

class SecretLookup {
 public:
  // One result per key, in the order of the keys.
  using Done = std::function<void(std::vector<SecretRead> results)>;

  // What an event loop waits on for the reads in progress.
  struct Wait {
    int fd = -1;       // the bus connection, or -1 when there is none
    short events = 0;  // poll() events to watch on it
    // CLOCK_MONOTONIC microseconds by which process() must run again;
    // UINT64_MAX when nothing is due.
    std::uint64_t dueUsec = UINT64_MAX;

    // The time left until then, as poll() takes it: -1 for none.
    int timeoutMs() const;
  };

  SecretLookup();
  ~SecretLookup();
  SecretLookup(const SecretLookup&) = delete;
  SecretLookup& operator=(const SecretLookup&) = delete;

  // Starts reading the keys. `done` runs once, from a later process() (or
  // lookup()), at most 10 s from now, reconnecting included. Never logs.
  void start(std::vector<SecretKey> keys, Done done);

  bool busy() const;
  Wait wait() const;
  // Takes what the bus has for the reads in progress without waiting, and
  // ends those whose time is up.
  void process();

  // One read, waited for (other reads in progress move on meanwhile).
  std::vector<SecretRead> lookup(const std::vector<SecretKey>& keys);

  // As lookup(), for callers that need no reason: the secret when found,
  // else empty text.
  std::vector<std::string> read(const std::vector<SecretKey>& keys);

  // One key; the same rules.
  std::string read(const SecretKey& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the proxy finds the session bus: DBUS_SESSION_BUS_ADDRESS when set;
// else $XDG_RUNTIME_DIR/bus, and with no XDG_RUNTIME_DIR either
// /run/user/<uid>/bus, when that socket exists and belongs to the user (the
// convention of D-Bus and systemd; hosts that start programs with a bare
// environment leave both variables out). `address` is empty when none is
// found; `tried` names what was looked at, for an error a user can act on.
struct SessionBusAddress {
  std::string address;
  std::string tried;
  bool fromEnvironment = false;
};
SessionBusAddress findSessionBus();

}  // namespace wistmoor
