// The freedesktop Secret Service (GNOME Keyring, KWallet and others) as the
// keychain's store, through libsecret.
//
// Items are looked up by their "service" and "account" attributes alone,
// so items that other programs wrote are found, and wistmoor-proxy finds
// ours. Any program in the session can read an unlocked item, so an item's
// trusted-program list is not stored; its label is.
//
// No call waits on an unlock dialog: a locked item reads as absent, and an
// item to store or remove in a locked collection waits in memory until the
// collection is unlocked (keyring_unlock_watcher.h, on the main loop, which
// the store must outlive). No call waits more than 10 s for the keyring,
// and items over 64 KiB, which no token is, are neither read nor stored.
#pragma once

#include <functional>
#include <memory>

#include "app/platform/secret_store.h"

namespace wistmoor {

class LibsecretStore final : public SecretStore {
 public:
  // Runs a task of keyring calls that the store starts by itself (the
  // writes that waited for an unlock, then the `unlocked` callbacks). The
  // app passes its background tasks; without one, tasks run at once on the
  // main thread.
  using Runner = std::function<void(std::function<void()>)>;
  explicit LibsecretStore(Runner runBlocking = {});
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  // Also drops an item with this service and account that waits to be stored.
  // A locked one is removed once unlocked.
  Status remove(const std::string& service, const std::string& account) override;
  // In place in the default collection; an item added to a locked
  // collection waits in memory (see above).
  Status replace(const SecretItem& item) override;
  // An error, not nothing, when the keyring failed or did not answer, or
  // the item is over 64 KiB.
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override;

  // When the default collection is locked, asks the desktop to unlock it
  // and returns without waiting for the unlock; once it is unlocked and what
  // waited is written, `unlocked` runs through the runner. Nothing happens
  // when it is unlocked already. Safe from any thread; like the calls above
  // it asks the keyring, so the app calls it off the main thread.
  void unlockIfLocked(std::function<void()> unlocked = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wistmoor
