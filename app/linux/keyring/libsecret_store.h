// The freedesktop Secret Service (GNOME Keyring, KWallet and others) as the
// keychain's store, through libsecret.
//
// Items carry the string attributes "service" and "account" and are looked
// up by those two alone, so items written by other programs (secret-tool, or
// a user restoring a token by hand) are found as well, and wistmoor-proxy's
// reader finds ours.
//
// The Secret Service has no per-program access list: any program in the
// user's session can read an unlocked item. The trusted-program list of an
// item is therefore not stored; its label is.
//
// No call here waits on an unlock dialog, which may stay open for minutes:
// a locked item reads as absent; an item added to a locked collection waits
// in memory, and a locked item to remove is noted, until the collection is
// unlocked (in the dialog that the desktop is asked to show then, or by any
// other means); then the item is stored or removed. Unlocking is watched
// on the GLib main loop, which Qt's event loop runs, without waiting on the
// keyring there; the store must outlive that loop.
//
// No call waits more than 10 s for the keyring either: one that does not
// answer gives an error that says so. Items over 64 KiB, which no token
// is, are neither read nor stored.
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
