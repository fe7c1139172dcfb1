// The calendar time. Unlike the main loop's timers, which count on the
// monotonic clock, it keeps running while the machine sleeps, so it tells
// how long ago something ran across a suspend. Tests set it by hand.
#pragma once

#include <chrono>

namespace wistmoor {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's clock, used by the application.
class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace wistmoor
