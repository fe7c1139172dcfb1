// A notification server (org.freedesktop.Notifications) on its own
// connection to the session bus, recording every Notify and
// CloseNotification call.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <vector>

namespace wistmoor::test {

class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Call {
    QString appName;
    uint replacesId;
    QString summary, body;
    QStringList actions;
    QVariantMap hints;
    int timeout;
  };
  std::vector<Call> calls;
  // The ids of CloseNotification calls, in order.
  std::vector<uint> closed;

  // Takes the well-known name; false when another server holds it.
  bool start() {
    bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "notification-server");
    return bus_.registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllSlots) &&
           bus_.registerService("org.freedesktop.Notifications");
  }
  ~NotificationServer() override {
    bus_.unregisterService("org.freedesktop.Notifications");
    bus_.unregisterObject("/org/freedesktop/Notifications");
    QDBusConnection::disconnectFromBus("notification-server");
  }

 public slots:
  uint Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
    calls.push_back({appName, replacesId, summary, body, actions, hints, timeout});
    return replacesId ? replacesId : static_cast<uint>(100 + calls.size());
  }
  void CloseNotification(uint id) { closed.push_back(id); }

 private:
  QDBusConnection bus_{QString()};
};

}  // namespace wistmoor::test
