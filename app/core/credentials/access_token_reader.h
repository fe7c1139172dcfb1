// Reads of the stored access token for the main thread, made off it. A
// keyring can take seconds to answer, or hang until its call times out, and
// the menu must keep answering meanwhile.
//
// One read runs at a time. Every request is answered, on the main thread and
// in the order made, by a read that began after the request: requests that
// arrive while a read runs share the next one, so a stalled keyring costs
// one waiting thread, however often the menu asks. The token lives only
// until the answers have run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/credentials/keychain_helper.h"
#include "app/platform/event_loop.h"

namespace wistmoor {

class AccessTokenReader final : public std::enable_shared_from_this<AccessTokenReader> {
 public:
  // The token, nothing when none is stored, or the store's error.
  using Answer = std::function<void(const Result<std::optional<std::string>>& token)>;

  // The keychain and the loop must outlive every read.
  static std::shared_ptr<AccessTokenReader> create(const KeychainHelper& keychain, EventLoop& loop);

  // Main thread; returns at once.
  void read(Answer answer);

 private:
  AccessTokenReader(const KeychainHelper& keychain, EventLoop& loop) : keychain_(keychain), loop_(loop) {}
  void startRead();

  const KeychainHelper& keychain_;
  EventLoop& loop_;
  bool reading_ = false;
  std::vector<Answer> waiting_;
};

}  // namespace wistmoor
