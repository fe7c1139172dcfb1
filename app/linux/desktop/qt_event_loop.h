// The EventLoop of the program: Qt's main loop for posted steps and timers,
// a thread pool for background tasks.
#pragma once

#include <QObject>
#include <QThreadPool>

#include "app/platform/event_loop.h"

namespace wistmoor {

class QtEventLoop final : public EventLoop {
 public:
  // Create on the main thread, after the QCoreApplication.
  QtEventLoop();
  ~QtEventLoop() override;

  // Queued invocations on one object of the main thread run in posting order.
  void postToMain(std::function<void()> step) override;
  std::unique_ptr<RepeatingTimer> startRepeatingTimer(std::chrono::milliseconds interval,
                                                      std::function<void()> tick) override;
  void runInBackground(std::function<void()> task) override;
  bool isMainThread() const override;

  // Waits up to the limit for the background tasks to end; true when all
  // have. Steps they post are not run any more once the main loop is over.
  // When all have ended, the steps still queued are dropped at once, which
  // releases what they hold (the last reference to a controller, say, whose
  // destructor needs its parts): call it while those parts still live. The
  // destructor drains too, but by then the parts may be gone.
  bool drain(std::chrono::milliseconds limit);

 private:
  QObject* main_;
  QThreadPool* pool_;
};

}  // namespace wistmoor
