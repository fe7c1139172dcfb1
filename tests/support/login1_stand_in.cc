#include "tests/support/login1_stand_in.h"

#include <signal.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <atomic>
#include <fstream>

namespace wistmoor::test {

namespace {

const char* kPolicy = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=SOCKET</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <deny own="*"/>
    <allow own="org.freedesktop.login1"/>
  </policy>
</busconfig>
)";

QString connectionName(const char* role) {
  static std::atomic<int> counter{0};
  return QStringLiteral("login1-stand-in-%1-%2").arg(QString::fromLatin1(role)).arg(++counter);
}

}  // namespace

Login1StandIn::Login1StandIn() {
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() /
         ("login1-stand-in-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir_);
  std::string config = kPolicy;
  config.replace(config.find("SOCKET"), 6, (dir_ / "system_bus_socket").string());
  std::ofstream(dir_ / "system.conf") << config;

  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "dbus-daemon", "--config-file=" + (dir_ / "system.conf").string(), "--nofork", "--print-address=1"});
  auto line = daemon_->readLine(std::chrono::seconds(10));
  if (!line || line->empty()) {
    failure_ = "dbus-daemon did not start: " + daemon_->stderrText();
    return;
  }
  address_ = *line;

  owner_ = connectionName("owner");
  QDBusConnection owner = QDBusConnection::connectToBus(QString::fromStdString(address_), owner_);
  if (!owner.isConnected()) {
    failure_ = "cannot connect to the private bus: " + owner.lastError().message().toStdString();
    return;
  }
  if (!owner.registerService(QStringLiteral("org.freedesktop.login1"))) {
    failure_ = "cannot own org.freedesktop.login1: " + owner.lastError().message().toStdString();
    return;
  }
  impostor_ = connectionName("impostor");
  QDBusConnection impostor = QDBusConnection::connectToBus(QString::fromStdString(address_), impostor_);
  if (!impostor.isConnected()) {
    failure_ = "cannot connect a second time to the private bus";
    return;
  }
  ready_ = true;
}

Login1StandIn::~Login1StandIn() {
  if (!owner_.isEmpty()) QDBusConnection::disconnectFromBus(owner_);
  if (!impostor_.isEmpty()) QDBusConnection::disconnectFromBus(impostor_);
  if (daemon_ && daemon_->started()) {
    ::kill(daemon_->pid(), SIGTERM);
    daemon_->wait(std::chrono::seconds(5));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Login1StandIn::emitFrom(QDBusConnection& connection, bool start) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("PrepareForSleep"));
  signal << start;
  connection.send(signal);
  // A round trip on the same connection: the signal has left when it returns.
  connection.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

void Login1StandIn::prepareForSleep(bool start) {
  QDBusConnection owner(owner_);
  emitFrom(owner, start);
}

void Login1StandIn::prepareForSleepAsImpostor(bool start) {
  QDBusConnection impostor(impostor_);
  emitFrom(impostor, start);
}

}  // namespace wistmoor::test
