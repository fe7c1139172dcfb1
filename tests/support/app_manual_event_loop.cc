/*
 * Lets a test drive an event loop by hand, with a clock that stands still between calls. Posted
 * steps wait in a queue for the test's thread, background tasks get real threads, and timers fire
 * only inside advance(). Queues, timers and clock share one mutex, which is released before a step
 * or tick runs or a thread is joined, so that code can call back into the loop. settle() is the
 * common end point: it repeats until no work is left.
 */
#include "tests/support/app_manual_event_loop.h"

#include <algorithm>
#include <atomic>

namespace wistmoor::test {

// Shared between the loop's list and the caller's handle. The flag is atomic because a handle may
// be stopped on one thread while advance() looks at it on another; due is a point on the manual
// clock.
struct ManualEventLoop::Timer {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds due;
  std::function<void()> tick;
  std::atomic<bool> stopped{false};
};

class ManualEventLoop::Handle final : public RepeatingTimer {
 public:
  Handle(std::shared_ptr<Timer> timer, ManualEventLoop& loop) : timer_(std::move(timer)), loop_(loop) {}
  ~Handle() override { stop(); }
  void stop() override {
    // Only the first stop counts, so stopping and then destroying a handle adds at most one
    // off-main call. The timer stays listed until advance() drops it.
    if (timer_->stopped.exchange(true)) return;
    if (!loop_.isMainThread()) ++loop_.timerCallsOffMain_;
  }

 private:
  std::shared_ptr<Timer> timer_;
  ManualEventLoop& loop_;
};

ManualEventLoop::ManualEventLoop() : mainThread_(std::this_thread::get_id()) {}

// Destroying a thread that is still joinable would end the process, so all are joined here. Steps
// still posted are dropped without running.
ManualEventLoop::~ManualEventLoop() { waitForBackground(); }

void ManualEventLoop::postToMain(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(step));
}

std::unique_ptr<RepeatingTimer> ManualEventLoop::startRepeatingTimer(std::chrono::milliseconds interval,
                                                                     std::function<void()> tick) {
  if (!isMainThread()) ++timerCallsOffMain_;
  auto timer = std::make_shared<Timer>();
  timer->interval = interval;
  timer->tick = std::move(tick);
  std::lock_guard lock(mutex_);
  // The first tick comes a full interval from now: started at 200 ms with an interval of 50, it is
  // due at 250.
  timer->due = now_ + interval;
  timers_.push_back(timer);
  return std::make_unique<Handle>(timer, *this);
}

void ManualEventLoop::runInBackground(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Deferred tasks count as well, so a test can see that one was requested before it runs.
  ++backgroundStarted_;
  if (deferBackground)
    deferred_.push_back(std::move(task));
  else
    background_.emplace_back(std::move(task));
}

bool ManualEventLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void ManualEventLoop::runPosted() {
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      step = std::move(posted_.front());
      posted_.pop_front();
    }
    step();
  }
}

void ManualEventLoop::waitForBackground() {
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      for (auto& task : deferred_) background_.emplace_back(std::move(task));
      deferred_.clear();
      if (background_.empty()) return;
      // The threads are taken out and joined without the lock, since a task that posts a step
      // needs the mutex to finish. The outer loop then picks up tasks started meanwhile.
      running.swap(background_);
    }
    for (std::thread& t : running) t.join();
  }
}

void ManualEventLoop::settle() {
  for (;;) {
    waitForBackground();
    runPosted();
    std::lock_guard lock(mutex_);
    // All three must be empty at the same moment, as a step may start a task and a task may post a
    // step.
    if (posted_.empty() && background_.empty() && deferred_.empty()) return;
  }
}

void ManualEventLoop::advance(std::chrono::milliseconds by) {
  std::chrono::milliseconds end;
  {
    std::lock_guard lock(mutex_);
    end = now_ + by;
  }
  for (;;) {
    std::shared_ptr<Timer> next;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(timers_, [](const auto& t) { return t->stopped.load(); });
      // Picks the earliest due timer, and the one started first on a tie. With intervals of 30 and
      // 50 started at 0, advance(100) ticks at 30, 50, 60, 90 and 100.
      for (const auto& t : timers_)
        if (t->due <= end && (!next || t->due < next->due)) next = t;
      if (!next) {
        now_ = end;
        break;
      }
      // The clock stands at the due time during the tick, and the next due time is counted from
      // it, so ticks do not drift. The interval must be above zero, or a running timer would stay
      // due forever.
      now_ = next->due;
      next->due += next->interval;
    }
    next->tick();
    // Work caused by this tick finishes before the next timer is chosen, so it can still stop or
    // start timers within the same advance.
    settle();
  }
  settle();
}

std::chrono::milliseconds ManualEventLoop::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

int ManualEventLoop::activeTimers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(timers_.begin(), timers_.end(),
                                        [](const auto& t) { return !t->stopped.load(); }));
}

int ManualEventLoop::timerCallsOffMain() const { return timerCallsOffMain_.load(); }

int ManualEventLoop::backgroundTasksStarted() const {
  std::lock_guard lock(mutex_);
  return backgroundStarted_;
}

}  // namespace wistmoor::test
