// A private system bus: a dbus-daemon of its own, on which only one name
// may be owned, as on a real system bus where a service's name is reserved
// for it. Stand-ins for system services run on it; a program under test is
// pointed at it with DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace wistmoor::test {

class PrivateSystemBus {
 public:
  // `ownedName` is the one name a connection may own there.
  explicit PrivateSystemBus(const std::string& ownedName);
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // The daemon started and printed its address; otherwise failure() says why.
  bool started() const { return !address_.empty(); }
  const std::string& failure() const { return failure_; }
  // For DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_, failure_;
};

}  // namespace wistmoor::test
