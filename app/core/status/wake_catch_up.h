// After the machine wakes from sleep, the periodic work whose time has come
// by the calendar runs at once. The main loop's timers stop while the
// machine sleeps, so without this a laptop that wakes after its access token
// expired keeps the expired token (and every proxied message fails) until
// the 240-second timer comes round, and the menu shows the server state from
// before the sleep.
//
// Each periodic job notes in the job ledger when it ran by the wall clock; a
// wake compares those times with the jobs' intervals. The timers themselves
// are left as they are.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/core/shared/job_ledger.h"

namespace wistmoor {

class EventLoop;
class KeychainHelper;
class LineLog;
class OAuthManager;
class StatusBarController;

class WakeCatchUp {
 public:
  using TimePoint = JobLedger::TimePoint;

  // What a wake finds: the time, when each job last ran, and the keyring.
  struct Facts {
    TimePoint now;
    TimePoint lastRenewal;
    TimePoint lastHealthCheck;
    TimePoint lastStats;
    bool signedIn = false;
    // Expired, or expiring within OAuthManager::kRenewBeforeExpiry.
    bool tokenExpiring = false;
    // An earlier renewal met a passing fault and waits for its retry.
    bool renewalOwed = false;
  };

  struct Due {
    bool renew = false;
    bool checkHealth = false;
    bool fetchStats = false;
    bool any() const { return renew || checkHealth || fetchStats; }
    bool operator==(const Due&) const = default;
  };

  // A renewal when signed in and a full renewal interval has passed since
  // the last one, or the stored token has expired or expires within a
  // minute, or a renewal is owed. A health check when a
  // full check interval has passed since the last one, or after a renewal:
  // the last verdict was about the old token, and the menu must leave
  // "expired". The statistics after a full statistics interval. A clock set
  // back makes nothing due by time.
  static Due due(const Facts& facts);

  struct Parts {
    // When each job last ran, and the wall clock's time now.
    const JobLedger& ledger;
    const KeychainHelper& keychain;
    EventLoop& loop;
    LineLog& log;
    // How long a renewal at wake waits for the provider to answer at all:
    // the network often comes back a few seconds after the machine, and a
    // renewal sent before then only starts the back-off.
    std::chrono::milliseconds providerWait{std::chrono::seconds(60)};
    std::chrono::milliseconds providerRetry{std::chrono::seconds(2)};
  };

  explicit WakeCatchUp(Parts parts) : parts_(std::move(parts)) {}

  // Called when the machine has woken. Main thread; returns at once. A
  // background task reads the keyring, renews when due, then the health
  // check and the statistics that are due start on the main thread.
  void wake(std::shared_ptr<OAuthManager> oauth, std::shared_ptr<StatusBarController> controller);

 private:
  // Blocking: whether the URL answered with any HTTP reply within the wait.
  bool waitForAnswer(const std::string& url) const;

  Parts parts_;
};

}  // namespace wistmoor
