// Notifications through the desktop's notification server
// (org.freedesktop.Notifications). Showing them needs no permission on Linux.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <map>
#include <mutex>
#include <string>

#include "app/platform/notifier.h"

namespace wistmoor {

class DBusNotifier final : public QObject, public Notifier {
  Q_OBJECT

 public:
  explicit DBusNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // Granted at once.
  void requestAuthorization(AuthorizationHandler handler) override;
  // Main thread. Sends Notify without waiting; a notification with the identifier of an
  // earlier one replaces it on screen.
  void add(const LocalNotification& notification) override;

 private:
  QDBusConnection bus_;
  std::mutex mutex_;
  std::map<std::string, uint> shownIds_;
};

}  // namespace wistmoor
