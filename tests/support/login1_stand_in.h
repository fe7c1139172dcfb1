// A private system bus (a dbus-daemon of its own) with a stand-in for
// logind on it: the stand-in owns org.freedesktop.login1 and emits
// PrepareForSleep when told. As on a real system bus, no other connection
// may own that name. Needs a QCoreApplication.
#pragma once

#include <QDBusConnection>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/private_system_bus.h"

namespace wistmoor::test {

class Login1StandIn {
 public:
  Login1StandIn();
  ~Login1StandIn();

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  // For DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // The signal, from the owner of org.freedesktop.login1.
  void prepareForSleep(bool start);
  // The same signal from a connection that does not own the name.
  void prepareForSleepAsImpostor(bool start);

 private:
  static void emitFrom(QDBusConnection& connection, bool start);

  std::unique_ptr<PrivateSystemBus> bus_;
  std::string address_, failure_;
  QString owner_, impostor_;
  bool ready_ = false;
};

}  // namespace wistmoor::test
