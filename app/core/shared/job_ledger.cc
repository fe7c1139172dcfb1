/*
 * Keeps one time per job in a mutex-guarded array indexed by the enum's value.
 */
#include "app/core/shared/job_ledger.h"

namespace wistmoor {

JobLedger::JobLedger(const WallClock& clock) : clock_(clock) { lastRun_.fill(clock_.now()); }

void JobLedger::noteRun(Job job) {
  // Read before locking, so the mutex covers only the store.
  TimePoint now = clock_.now();
  std::lock_guard lock(mutex_);
  lastRun_[static_cast<std::size_t>(job)] = now;
}

JobLedger::TimePoint JobLedger::lastRun(Job job) const {
  std::lock_guard lock(mutex_);
  return lastRun_[static_cast<std::size_t>(job)];
}

}  // namespace wistmoor
