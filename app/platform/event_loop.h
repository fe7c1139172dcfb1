// The application's threads: one main thread that runs posted steps and
// timers one at a time, and background tasks for network work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace wistmoor {

/// A repeating timer on the main thread's loop.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  // Safe from any thread. Once it returns, no further tick begins.
  virtual void stop() = 0;
};

/// The main loop, its timers and the background tasks, behind one seam so
/// that tests can run 240-second timers on a manual clock.
class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Queues a step for the main thread; steps run one at a time in posting
  // order. Safe from any thread.
  virtual void postToMain(std::function<void()> step) = 0;

  // Starts a timer whose ticks run on the main thread, the first one a full
  // interval from now, whichever thread calls this.
  virtual std::unique_ptr<RepeatingTimer> startRepeatingTimer(
      std::chrono::milliseconds interval, std::function<void()> tick) = 0;

  // Runs a task off the main thread. Nothing waits for it.
  virtual void runInBackground(std::function<void()> task) = 0;

  virtual bool isMainThread() const = 0;
};

}  // namespace wistmoor
