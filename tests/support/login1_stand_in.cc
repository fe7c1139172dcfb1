/*
 * Starts a private bus and makes two connections to it, one that owns the login1 name and one that
 * does not. Both can emit the same signal, so a test can see whether a receiver heeds the sender.
 * The constructor stops at the first step that fails and leaves the reason in failure_. The
 * emitting methods find their connection by its stored name, so they need ready() to be true
 * first.
 */
#include "tests/support/login1_stand_in.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <atomic>

namespace wistmoor::test {

namespace {

QString connectionName(const char* role) {
  static std::atomic<int> counter{0};
  return QStringLiteral("login1-stand-in-%1-%2").arg(QString::fromLatin1(role)).arg(++counter);
}

}  // namespace

Login1StandIn::Login1StandIn() : bus_(std::make_unique<PrivateSystemBus>("org.freedesktop.login1")) {
  if (!bus_->started()) {
    failure_ = bus_->failure();
    return;
  }
  address_ = bus_->address();

  // Stored before connecting, so the destructor also drops a connection that failed.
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
  // A name is still empty when the constructor returned before reaching it. The connections go
  // here, before bus_ is destroyed and its daemon stopped.
  if (!owner_.isEmpty()) QDBusConnection::disconnectFromBus(owner_);
  if (!impostor_.isEmpty()) QDBusConnection::disconnectFromBus(impostor_);
}

void Login1StandIn::emitFrom(QDBusConnection& connection, bool start) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("PrepareForSleep"));
  // In logind's signal, true means that sleep is about to begin and false that it is over.
  signal << start;
  connection.send(signal);
  // A round trip on the same connection: the signal has left when it returns.
  connection.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

void Login1StandIn::prepareForSleep(bool start) {
  // This constructor opens nothing: it refers to the connection already registered under that
  // name.
  QDBusConnection owner(owner_);
  emitFrom(owner, start);
}

void Login1StandIn::prepareForSleepAsImpostor(bool start) {
  QDBusConnection impostor(impostor_);
  emitFrom(impostor, start);
}

}  // namespace wistmoor::test
