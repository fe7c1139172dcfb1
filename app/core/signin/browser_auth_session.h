// A web sign-in in the user's default browser. The browser shares the user's
// sign-in state with the provider; the provider's redirect to
// "wistmoor-auth://callback" comes back through the URL-scheme handler, which
// hands it to deliverCallback.
//
// Each start completes exactly once: with the callback URL, or with an error
// when the browser cannot be opened, when no callback arrives within the time
// limit, or when a newer sign-in takes its place. A callback can only belong
// to the newest sign-in, whose verifier the provider's code must match; the
// sign-in's screen decides whether it does. The scheme is system-wide: any
// page or program can open a callback URL, and one the screen refuses
// neither completes nor cancels the sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/platform/auth_session.h"
#include "app/platform/browser.h"
#include "app/platform/event_loop.h"

namespace wistmoor {

class BrowserAuthSession final : public AuthSession {
 public:
  // Long enough to type a password and pass a second factor at a leisurely
  // pace; the provider's own sign-in pages expire on a similar scale.
  static constexpr std::chrono::minutes kTimeLimit{10};

  BrowserAuthSession(Browser& browser, EventLoop& loop,
                     std::chrono::milliseconds timeLimit = kTimeLimit);
  ~BrowserAuthSession() override;

  // On the main thread.
  void start(const std::string& url, const std::string& callbackScheme, Completion completion,
             Screen screen = nullptr) override;

  // A URL from the scheme handler, on the main thread. True when a pending
  // sign-in took it; false when none was waiting, the scheme differs or the
  // sign-in's screen refused it.
  bool deliverCallback(const std::string& url);

  bool isPending() const;

 private:
  struct Pending {
    std::uint64_t id;
    std::string scheme;
    Completion completion;
    Screen screen;
    std::unique_ptr<RepeatingTimer> timeLimit;
  };

  // Ends the pending sign-in with id (any when nullopt), outside the lock;
  // false when there was none.
  bool finish(std::optional<std::uint64_t> id, Result<std::string> outcome);

  Browser& browser_;
  EventLoop& loop_;
  const std::chrono::milliseconds timeLimit_;
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::optional<Pending> pending_;
  std::shared_ptr<BrowserAuthSession*> alive_;
};

}  // namespace wistmoor
