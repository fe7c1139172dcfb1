// Waits on the GLib main loop (which Qt's event loop runs) for the
// keyring's default collection to be unlocked, without blocking that loop
// on the keyring.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace wistmoor {

class KeyringUnlockWatcher {
 public:
  // `unlocked` runs on the main thread when a watch ends: the collection was
  // unlocked, or could not be looked up within `lookupWithin`, which counts
  // as unlocked so that what waits is tried and fails in the open.
  KeyringUnlockWatcher(std::chrono::seconds lookupWithin, std::function<void()> unlocked);
  ~KeyringUnlockWatcher();
  KeyringUnlockWatcher(const KeyringUnlockWatcher&) = delete;
  KeyringUnlockWatcher& operator=(const KeyringUnlockWatcher&) = delete;

  // From any thread: on the main thread, looks the collection up and, when
  // it is locked, asks the desktop to unlock it and watches its "locked"
  // property, whoever unlocks it. Nothing new starts while a watch is on.
  void watchFromMainThread();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wistmoor
