/*
 * Holds at most one pending sign-in, which a callback, the time limit or a newer start can end.
 * All three go through finish, which takes the record out under the mutex, so only one of them
 * gets to run its completion, outside the lock. The id ties a timer or a screened callback to the
 * sign-in it was meant for.
 */
#include "app/core/signin/browser_auth_session.h"

#include <algorithm>
#include <cctype>

namespace wistmoor {

BrowserAuthSession::BrowserAuthSession(Browser& browser, EventLoop& loop,
                                       std::chrono::milliseconds timeLimit)
    : browser_(browser), loop_(loop), timeLimit_(timeLimit),
      alive_(std::make_shared<BrowserAuthSession*>(this)) {}

BrowserAuthSession::~BrowserAuthSession() {
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::move(pending_);
    pending_.reset();
  }
  if (pending && pending->timeLimit) pending->timeLimit->stop();
}

void BrowserAuthSession::start(const std::string& url, const std::string& callbackScheme,
                               Completion completion, Screen screen) {
  finish(std::nullopt, Error{"superseded by a newer sign-in"});

  // Nothing is pending at this point, so a failure goes straight to the new completion and leaves
  // no timer behind.
  if (!browser_.openUrl(url)) {
    completion(Error{"the web browser could not be opened"});
    return;
  }

  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    pending_ = Pending{id, callbackScheme, std::move(completion), std::move(screen), nullptr};
  }
  // The timer holds only a weak reference, so a tick after the session is destroyed does nothing.
  std::weak_ptr<BrowserAuthSession*> alive = alive_;
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timeLimit_).count();
  auto timer = loop_.startRepeatingTimer(timeLimit_, [alive, id, minutes] {
    if (auto self = alive.lock())
      (*self)->finish(id, Error{"no sign-in callback within " + std::to_string(minutes) + " minutes"});
  });
  std::lock_guard lock(mutex_);
  // The sign-in may have ended while its timer was being made; with its record gone, the timer is
  // stopped here.
  if (pending_ && pending_->id == id)
    pending_->timeLimit = std::move(timer);
  else
    timer->stop();
}

bool BrowserAuthSession::deliverCallback(const std::string& url) {
  std::uint64_t id;
  Screen screen;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return false;
    const std::string& scheme = pending_->scheme;
    // The length is checked first, which keeps the index of the ":" and the comparison within the
    // URL.
    if (url.size() <= scheme.size() || url[scheme.size()] != ':' ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return false;
    id = pending_->id;
    screen = pending_->screen;
  }
  // Outside the lock: the screen belongs to the caller and may log.
  if (screen && !screen(url)) return false;
  // Only the sign-in the screen judged: a newer one started meanwhile keeps
  // waiting.
  return finish(id, url);
}

bool BrowserAuthSession::isPending() const {
  std::lock_guard lock(mutex_);
  return pending_.has_value();
}

bool BrowserAuthSession::finish(std::optional<std::uint64_t> id, Result<std::string> outcome) {
  std::optional<Pending> ended;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || (id && pending_->id != *id)) return false;
    ended = std::move(pending_);
    // Moving from an optional leaves it engaged; without the reset, isPending would stay true.
    pending_.reset();
  }
  if (ended->timeLimit) ended->timeLimit->stop();
  ended->completion(std::move(outcome));
  return true;
}

}  // namespace wistmoor
