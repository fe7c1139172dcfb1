/*
 * Shows notifications over D-Bus, takes them down again and opens their target when clicked. An
 * identifier is in pending_ while its Notify call is under way; the reply moves it to shownIds_
 * and files the userInfo under the server's id, which is all the server's signals carry. The mutex
 * guards the three maps and is released before bus calls and before a notification is opened.
 */
#include "app/linux/desktop/dbus_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "app/core/push/notification_response.h"

namespace wistmoor {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

DBusNotifier::DBusNotifier(Browser& browser, LineLog& log, QDBusConnection bus, QObject* parent)
    : QObject(parent), browser_(browser), log_(log), bus_(std::move(bus)) {
  // The service and its interface share one name, so kService fills both places. The slot's
  // parameter types must match the signal's, or the connection fails.
  bus_.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this,
               SLOT(onNotificationClosed(uint, uint)));
}

void DBusNotifier::requestAuthorization(AuthorizationHandler handler) { handler(true, std::nullopt); }

void DBusNotifier::add(const LocalNotification& notification) {
  uint replaces = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = shownIds_.find(notification.identifier);
    if (it != shownIds_.end()) replaces = it->second;
    // False means no removal asked for so far. It is set before the call goes out, so a remove()
    // that comes ahead of the reply finds the entry.
    pending_[notification.identifier] = false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert("sound-name", QStringLiteral("message-new-instant"));
  hints.insert("desktop-entry", QStringLiteral("WistmoorAuth"));
  // Actions are pairs of key and label. "default" is the key for a click on the notification
  // itself, and onActionInvoked compares with the same word.
  call << QStringLiteral("WistmoorAuth") << replaces << QString() << QString::fromStdString(notification.title)
       << QString::fromStdString(notification.body)
       << QStringList{QStringLiteral("default"), QStringLiteral("開啟")} << hints << int(-1);

  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  std::string identifier = notification.identifier;
  nlohmann::json userInfo = notification.userInfo;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, identifier, userInfo](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<uint> reply = *w;
            w->deleteLater();
            bool removed = false;
            {
              std::lock_guard lock(mutex_);
              // The mark is taken out before the error check, so a failed call leaves no pending
              // entry behind.
              auto it = pending_.find(identifier);
              if (it != pending_.end()) {
                removed = it->second;
                pending_.erase(it);
              }
              if (reply.isError()) return;
              if (!removed) {
                shownIds_[identifier] = reply.value();
                userInfos_[reply.value()] = userInfo;
              }
            }
            // For a removal that overtook the reply: add "a", remove "a", then the reply brings id
            // 7. Nothing is recorded for 7 and it is closed at once.
            if (removed) close(reply.value());
          });
}

// Handles both states, as an identifier can be on screen while its replacement is still under way:
// the mark makes the reply close the new one, and the code below closes the one shown.
void DBusNotifier::remove(const std::string& identifier) {
  uint id = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(identifier); it != pending_.end()) it->second = true;
    auto it = shownIds_.find(identifier);
    if (it == shownIds_.end()) return;
    // Copied first, because erasing the entry invalidates the iterator, and the id is still needed
    // for userInfos_ and close().
    id = it->second;
    userInfos_.erase(id);
    shownIds_.erase(it);
  }
  close(id);
}

void DBusNotifier::close(uint id) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("CloseNotification"));
  call << id;
  bus_.asyncCall(call);
}

void DBusNotifier::onActionInvoked(uint id, const QString& actionKey) {
  nlohmann::json userInfo;
  {
    std::lock_guard lock(mutex_);
    auto it = userInfos_.find(id);
    // The signal also arrives for notifications of other programs; ids without an entry here are
    // ignored.
    if (it == userInfos_.end() || actionKey != QLatin1String("default")) return;
    // A copy, so that opening the notification runs without the lock and does not depend on the
    // map entry.
    userInfo = it->second;
  }
  openNotification(userInfo, browser_, log_);
}

// Only the click data goes. shownIds_ keeps the id, so a later add with the same identifier still
// passes it as the one to replace.
void DBusNotifier::onNotificationClosed(uint id, uint) {
  std::lock_guard lock(mutex_);
  userInfos_.erase(id);
}

}  // namespace wistmoor
