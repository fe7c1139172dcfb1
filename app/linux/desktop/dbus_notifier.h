// Notifications through the desktop's notification server
// (org.freedesktop.Notifications). Showing them needs no permission on Linux.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <map>
#include <mutex>
#include <string>

#include "app/core/shared/line_log.h"
#include "app/platform/browser.h"
#include "app/platform/notifier.h"

namespace wistmoor {

class DBusNotifier final : public QObject, public Notifier {
  Q_OBJECT

 public:
  // Opened notifications show their URL through the browser when it is a
  // web page; the log names a URL that is not.
  DBusNotifier(Browser& browser, LineLog& log, QDBusConnection bus = QDBusConnection::sessionBus(),
               QObject* parent = nullptr);

  // Granted at once.
  void requestAuthorization(AuthorizationHandler handler) override;
  // Main thread. Sends Notify without waiting, as a banner with sound that
  // the user can open (its "default" action); a notification with the
  // identifier of an earlier one replaces it on screen.
  void add(const LocalNotification& notification) override;
  // Sends CloseNotification; a notification whose Notify is still on its
  // way is closed as soon as the server has numbered it.
  void remove(const std::string& identifier) override;

 private slots:
  // The server reports these only to the connection that sent Notify.
  void onActionInvoked(uint id, const QString& actionKey);
  void onNotificationClosed(uint id, uint reason);

 private:
  void close(uint id);

  Browser& browser_;
  LineLog& log_;
  QDBusConnection bus_;
  std::mutex mutex_;
  std::map<std::string, uint> shownIds_;
  // Identifiers sent with Notify and not numbered yet, and whether they
  // were removed meanwhile.
  std::map<std::string, bool> pending_;
  // The user info of each notification on screen, by the server's id.
  std::map<uint, nlohmann::json> userInfos_;
};

}  // namespace wistmoor
