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

#include <memory>
#include <string>
#include <vector>

namespace wistmoor {

struct SecretKey {
  std::string service;
  std::string account;
};

class SecretLookup {
 public:
  SecretLookup();
  ~SecretLookup();
  SecretLookup(const SecretLookup&) = delete;
  SecretLookup& operator=(const SecretLookup&) = delete;

  // Returns one text per key, in the same order: the item's secret with
  // leading and trailing white space removed, or empty text when the item is
  // missing, locked, unreadable or the keyring cannot be reached. Never logs.
  std::vector<std::string> read(const std::vector<SecretKey>& keys);

  // One key; the same rules.
  std::string read(const SecretKey& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wistmoor
