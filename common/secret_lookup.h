// Reads generic secrets from the desktop keyring (the freedesktop Secret
// Service) by their "service" and "account" attributes, whatever program
// stored them.
//
// Every read goes to the keyring: no secret is ever cached. To keep a read
// cheap enough to do for every message, the reader talks D-Bus directly
// (sd-bus), keeps one connection and one "plain" transfer session for the
// life of the process, and pipelines the lookups of several items into one
// round trip. A locked item reads as absent: nothing ever prompts the user.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace wistmoor {

struct SecretKey {
  std::string service;
  std::string account;
};

// Secrets longer than this are not read: no token comes near it, and the
// bytes would be copied into every request.
inline constexpr std::size_t kMaxSecretBytes = 64 * 1024;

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
  SecretLookup();
  ~SecretLookup();
  SecretLookup(const SecretLookup&) = delete;
  SecretLookup& operator=(const SecretLookup&) = delete;

  // One result per key, in the same order. The whole read, reconnecting
  // included, ends within 10 s. Never logs.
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

}  // namespace wistmoor
