/*
 * Puts an object that answers property reads on a private bus, under NetworkManager's name and
 * path. Manager holds the state and derives the other values from it, both for replies and for the
 * change signal. The constructor stops at the first failing step and records it in failure_;
 * setState() works on the connection made there, so it needs ready() first. Queries are answered
 * through Qt's event loop.
 */
#include "tests/support/network_manager_stand_in.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>
#include <atomic>

namespace wistmoor::test {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// NMConnectivityState: full when globally connected, none otherwise.
std::uint32_t connectivityOf(std::uint32_t state) {
  // 70 gives 4; other states, such as 20, give 1.
  return state == NetworkManagerStandIn::kConnectedGlobal ? 4 : 1;
}

}  // namespace

// Answers Get and GetAll of the Properties interface for the manager object.
class NetworkManagerStandIn::Manager final : public QDBusVirtualObject {
 public:
  explicit Manager(std::uint32_t state) : state_(state) {}

  // The map is built anew on each call, so Connectivity cannot lag behind State. The two numbers
  // stay unsigned 32-bit values, which is their type on the bus.
  QVariantMap properties() const {
    return {{QStringLiteral("State"), QVariant::fromValue(state_)},
            {QStringLiteral("Connectivity"), QVariant::fromValue(connectivityOf(state_))},
            {QStringLiteral("NetworkingEnabled"), true}};
  }
  void setState(std::uint32_t state) { state_ = state; }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // False tells Qt that the message was not handled here.
    if (message.interface() != kProperties) return false;
    const auto args = message.arguments();
    if (message.member() == QStringLiteral("GetAll")) {
      connection.send(message.createReply(QVariant::fromValue(properties())));
      return true;
    }
    if (message.member() == QStringLiteral("Get") && args.size() == 2) {
      // The arguments are the interface and the property name. A name that is not in the map gives
      // an invalid value, which becomes an error reply.
      const auto value = properties().value(args[1].toString());
      if (!value.isValid()) {
        connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such property")));
        return true;
      }
      // Get returns a D-Bus variant, so the bare value needs this wrapper; GetAll returns the map
      // itself.
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    return false;
  }

 private:
  std::uint32_t state_;
};

NetworkManagerStandIn::NetworkManagerStandIn(std::uint32_t state)
    : bus_(std::make_unique<PrivateSystemBus>("org.freedesktop.NetworkManager")),
      manager_(std::make_unique<Manager>(state)) {
  static std::atomic<int> counter{0};
  const int n = ++counter;
  if (!bus_->started()) {
    failure_ = bus_->failure();
    return;
  }
  address_ = bus_->address();

  connection_ = QStringLiteral("network-manager-stand-in-%1").arg(n);
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), connection_);
  if (!bus.isConnected()) {
    failure_ = "cannot connect to the private bus: " + bus.lastError().message().toStdString();
    return;
  }
  // The object is registered before the name is taken, so a client that sees the name appear finds
  // the object there.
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
    // Qt holds a plain pointer to the manager object, so it is unregistered before manager_ is
    // destroyed.
    QDBusConnection(connection_).unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(connection_);
  }
}

void NetworkManagerStandIn::setState(std::uint32_t state) {
  // The state changes before the signal goes out, so a client that reads the property on hearing
  // the signal gets the new value.
  manager_->setState(state);
  QDBusConnection bus(connection_);
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kProperties, QStringLiteral("PropertiesChanged"));
  // The signal's three arguments are the interface, the changed values and the names of
  // invalidated properties. The whole map is sent, changed or not, and the last list stays empty.
  signal << kInterface << QVariant::fromValue(manager_->properties()) << QStringList();
  bus.send(signal);
  // A round trip on the same connection: the signal has left when it returns.
  bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

}  // namespace wistmoor::test
