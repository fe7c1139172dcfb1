// The Qt application of a test program, and running its event loop until
// something has happened.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>

namespace wistmoor::test {

// The test program's Qt application, made on first use and kept until the
// process ends: Qt allows one at a time, and objects made under it (timers,
// bus connections) may outlive a test.
inline QCoreApplication& coreApplication() {
  static int argc = 1;
  static char name[] = "wistmoor-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// Runs the loop until the condition holds (true) or the limit passes (false).
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Runs the loop for a while, to show that something does not happen.
inline void spinFor(std::chrono::milliseconds span) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (elapsed.elapsed() < span.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace wistmoor::test
