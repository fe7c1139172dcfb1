/*
 * Sends each notification as an asynchronous D-Bus call and keeps the id from the server's reply
 * under the notification's identifier. A later add with that identifier passes the id back, so the
 * server replaces the earlier notification.
 */
#include "app/linux/dbus_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace wistmoor {

DBusNotifier::DBusNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

void DBusNotifier::requestAuthorization(AuthorizationHandler handler) { handler(true, std::nullopt); }

void DBusNotifier::add(const LocalNotification& notification) {
  // Zero asks the server for a new notification; ids it hands out are never zero.
  uint replaces = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = shownIds_.find(notification.identifier);
    if (it != shownIds_.end()) replaces = it->second;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  QVariantMap hints;
  hints.insert("sound-name", QStringLiteral("message-new-instant"));
  hints.insert("desktop-entry", QStringLiteral("WistmoorAuth"));
  // Notify takes its arguments by position and exact type: replaces must go out as unsigned, and
  // the final -1 leaves the display time to the server.
  call << QStringLiteral("WistmoorAuth") << replaces << QString() << QString::fromStdString(notification.title)
       << QString::fromStdString(notification.body) << QStringList() << hints << int(-1);

  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  std::string identifier = notification.identifier;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    // A failed call leaves the earlier id in place for the next add.
    if (!reply.isError()) {
      std::lock_guard lock(mutex_);
      shownIds_[identifier] = reply.value();
    }
    w->deleteLater();
  });
}

}  // namespace wistmoor
