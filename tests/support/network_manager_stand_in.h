// A private system bus (a dbus-daemon of its own) with a stand-in for
// NetworkManager on it: it owns org.freedesktop.NetworkManager, answers for
// the manager object's "State" and "Connectivity" properties and announces
// their changes as NetworkManager does, so that a program started on this
// bus sees the network go and come back. Needs a QCoreApplication, whose
// loop must run while a program asks the stand-in anything.
#pragma once

#include <QDBusVirtualObject>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/private_system_bus.h"

namespace wistmoor::test {

class NetworkManagerStandIn {
 public:
  // NetworkManager's NMState values that matter here.
  static constexpr std::uint32_t kDisconnected = 20;
  static constexpr std::uint32_t kConnectedGlobal = 70;

  explicit NetworkManagerStandIn(std::uint32_t state);
  ~NetworkManagerStandIn();

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  // For DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // Sets the state (and the connectivity that goes with it) and emits
  // PropertiesChanged.
  void setState(std::uint32_t state);

 private:
  class Manager;

  std::unique_ptr<PrivateSystemBus> bus_;
  std::unique_ptr<Manager> manager_;
  std::string address_, failure_;
  QString connection_;
  bool ready_ = false;
};

}  // namespace wistmoor::test
