// When each periodic job of the app last ran, by the wall clock. The jobs
// note their runs here and the catch-up after a wake reads them, so neither
// side needs to know the other.
#pragma once

#include <array>
#include <chrono>
#include <mutex>

#include "app/platform/wall_clock.h"

namespace wistmoor {

class JobLedger {
 public:
  enum class Job { Renewal, HealthCheck, Stats };
  using TimePoint = std::chrono::system_clock::time_point;

  // Every job counts as run now: at launch the controller checks and fetches
  // at once and the renewal timer starts.
  explicit JobLedger(const WallClock& clock);

  // Any thread.
  void noteRun(Job job);
  TimePoint lastRun(Job job) const;
  TimePoint now() const { return clock_.now(); }

 private:
  const WallClock& clock_;
  mutable std::mutex mutex_;
  std::array<TimePoint, 3> lastRun_;
};

}  // namespace wistmoor
