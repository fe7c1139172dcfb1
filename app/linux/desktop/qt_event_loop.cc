#include "app/linux/desktop/qt_event_loop.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>

namespace wistmoor {

namespace {

// Shared by the handle, which may be stopped from any thread, and the QTimer,
// which lives and dies on the main thread. The QTimer may go first, with the
// loop's main object, while a step that holds the handle is still queued.
struct TimerState {
  std::atomic<bool> stopped{false};
  QPointer<QTimer> timer;  // main thread only
};

class QtRepeatingTimer final : public RepeatingTimer {
 public:
  QtRepeatingTimer(std::shared_ptr<TimerState> state, EventLoop& loop) : state_(std::move(state)), loop_(loop) {}
  ~QtRepeatingTimer() override { stop(); }

  void stop() override {
    if (state_->stopped.exchange(true)) return;
    auto dispose = [state = state_] {
      if (!state->timer) return;
      state->timer->stop();
      // deleteLater: stop() may be called from inside the timer's own tick.
      state->timer->deleteLater();
      state->timer = nullptr;
    };
    if (loop_.isMainThread())
      dispose();
    else
      loop_.postToMain(dispose);
  }

 private:
  std::shared_ptr<TimerState> state_;
  EventLoop& loop_;
};

}  // namespace

QtEventLoop::QtEventLoop() : main_(new QObject), pool_(new QThreadPool) {
  // Network tasks block for up to a minute each; leave room for several.
  pool_->setMaxThreadCount(16);
  pool_->setExpiryTimeout(30000);
}

bool QtEventLoop::drain(std::chrono::milliseconds limit) {
  if (!pool_->waitForDone(static_cast<int>(limit.count()))) return false;
  QCoreApplication::removePostedEvents(main_);
  return true;
}

QtEventLoop::~QtEventLoop() {
  // A task still waiting on the network must not hold up quitting. Such a
  // task may still post to main_, so both are left to end with the process.
  if (!drain(std::chrono::seconds(2))) return;
  delete pool_;
  delete main_;
}

void QtEventLoop::postToMain(std::function<void()> step) {
  QMetaObject::invokeMethod(main_, std::move(step), Qt::QueuedConnection);
}

std::unique_ptr<RepeatingTimer> QtEventLoop::startRepeatingTimer(std::chrono::milliseconds interval,
                                                                 std::function<void()> tick) {
  auto state = std::make_shared<TimerState>();
  QObject* parent = main_;
  auto create = [state, interval, tick = std::move(tick), parent] {
    if (state->stopped) return;
    auto* timer = new QTimer(parent);
    // Qt rounds coarse timers of 20 s and more to whole seconds: up to half a
    // second off at every tick of the 60, 240 and 600 s timers.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(interval);
    QObject::connect(timer, &QTimer::timeout, parent, [state, tick] {
      if (!state->stopped) tick();
    });
    timer->start();
    state->timer = timer;
  };
  if (isMainThread())
    create();
  else
    postToMain(std::move(create));
  return std::make_unique<QtRepeatingTimer>(state, *this);
}

void QtEventLoop::runInBackground(std::function<void()> task) { pool_->start(std::move(task)); }

bool QtEventLoop::isMainThread() const {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace wistmoor
