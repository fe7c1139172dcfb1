#include "tests/support/network_manager_stand_in.h"

#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>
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
    <allow own="org.freedesktop.NetworkManager"/>
  </policy>
</busconfig>
)";

const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// NMConnectivityState: full when globally connected, none otherwise.
std::uint32_t connectivityOf(std::uint32_t state) {
  return state == NetworkManagerStandIn::kConnectedGlobal ? 4 : 1;
}

}  // namespace

// Answers Get and GetAll of the Properties interface for the manager object.
class NetworkManagerStandIn::Manager final : public QDBusVirtualObject {
 public:
  explicit Manager(std::uint32_t state) : state_(state) {}

  QVariantMap properties() const {
    return {{QStringLiteral("State"), QVariant::fromValue(state_)},
            {QStringLiteral("Connectivity"), QVariant::fromValue(connectivityOf(state_))},
            {QStringLiteral("NetworkingEnabled"), true}};
  }
  void setState(std::uint32_t state) { state_ = state; }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != kProperties) return false;
    const auto args = message.arguments();
    if (message.member() == QStringLiteral("GetAll")) {
      connection.send(message.createReply(QVariant::fromValue(properties())));
      return true;
    }
    if (message.member() == QStringLiteral("Get") && args.size() == 2) {
      const auto value = properties().value(args[1].toString());
      if (!value.isValid()) {
        connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such property")));
        return true;
      }
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    return false;
  }

 private:
  std::uint32_t state_;
};

NetworkManagerStandIn::NetworkManagerStandIn(std::uint32_t state) : manager_(std::make_unique<Manager>(state)) {
  static std::atomic<int> counter{0};
  const int n = ++counter;
  dir_ = std::filesystem::temp_directory_path() /
         ("network-manager-stand-in-" + std::to_string(::getpid()) + "-" + std::to_string(n));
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

  connection_ = QStringLiteral("network-manager-stand-in-%1").arg(n);
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), connection_);
  if (!bus.isConnected()) {
    failure_ = "cannot connect to the private bus: " + bus.lastError().message().toStdString();
    return;
  }
  if (!bus.registerVirtualObject(kPath, manager_.get())) {
    failure_ = "cannot register the manager object";
    return;
  }
  if (!bus.registerService(kInterface)) {
    failure_ = "cannot own org.freedesktop.NetworkManager: " + bus.lastError().message().toStdString();
    return;
  }
  ready_ = true;
}

NetworkManagerStandIn::~NetworkManagerStandIn() {
  if (!connection_.isEmpty()) {
    QDBusConnection(connection_).unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(connection_);
  }
  if (daemon_ && daemon_->started()) {
    ::kill(daemon_->pid(), SIGTERM);
    daemon_->wait(std::chrono::seconds(5));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void NetworkManagerStandIn::setState(std::uint32_t state) {
  manager_->setState(state);
  QDBusConnection bus(connection_);
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kProperties, QStringLiteral("PropertiesChanged"));
  signal << kInterface << QVariant::fromValue(manager_->properties()) << QStringList();
  bus.send(signal);
  // A round trip on the same connection: the signal has left when it returns.
  bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

}  // namespace wistmoor::test
