// What the desktop's network service says about reaching the network, for
// work that waits on it: a renewal that found the provider unreachable is
// tried again the moment the network is back rather than at its next timer.
#pragma once

#include <functional>

namespace wistmoor {

class NetworkReachability {
 public:
  virtual ~NetworkReachability() = default;

  // Calls `back` on the main thread each time the network becomes reachable
  // after it was not (or its state was unknown). One observer; a later call
  // replaces it. A desktop without such a service never calls it: callers
  // keep their own retries.
  virtual void whenReachableAgain(std::function<void()> back) = 0;
};

}  // namespace wistmoor
