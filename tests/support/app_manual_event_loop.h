// An EventLoop for unit tests: the test's thread is the main thread, time
// moves only when the test advances it, and background tasks run on real
// threads that the test can wait for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/platform/event_loop.h"

namespace wistmoor::test {

class ManualEventLoop final : public EventLoop {
 public:
  ManualEventLoop();
  ~ManualEventLoop() override;

  void postToMain(std::function<void()> step) override;
  std::unique_ptr<RepeatingTimer> startRepeatingTimer(std::chrono::milliseconds interval,
                                                      std::function<void()> tick) override;
  void runInBackground(std::function<void()> task) override;
  bool isMainThread() const override;

  // Runs the posted steps, including those they post, in order.
  void runPosted();
  // Waits for every background task, including those started meanwhile.
  void waitForBackground();
  // Alternates both until nothing is left.
  void settle();
  // Moves the clock on, running each due tick on this thread in time order,
  // then settles.
  void advance(std::chrono::milliseconds by);

  std::chrono::milliseconds now() const;
  int activeTimers() const;
  // Timers started or stopped on another thread than the main one.
  int timerCallsOffMain() const;
  int backgroundTasksStarted() const;

  // When set, background tasks wait until the next waitForBackground, so a
  // test can see what the caller did before any task ran.
  bool deferBackground = false;

 private:
  struct Timer;
  class Handle;

  std::thread::id mainThread_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::thread> background_;
  std::deque<std::function<void()>> deferred_;
  int backgroundStarted_ = 0;
  std::atomic<int> timerCallsOffMain_{0};
  std::vector<std::shared_ptr<Timer>> timers_;
  std::chrono::milliseconds now_{0};
};

}  // namespace wistmoor::test
