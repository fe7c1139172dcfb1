// Tells when the desktop has a tray host: a panel that shows status items
// (org.kde.StatusNotifierWatcher reporting a registered host). Qt chooses
// once per process how its tray icon talks to the panel, so the icon must
// not be created before a host exists, or it misses a panel that starts
// after the application (at login, or after a crash of the panel).
#pragma once

#include <QDBusConnection>
#include <QObject>

class QDBusServiceWatcher;

namespace wistmoor {

class TrayHostWatcher final : public QObject {
  Q_OBJECT

 public:
  explicit TrayHostWatcher(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // Asks the watcher now and whenever it (re)appears or reports a new host.
  void start();
  bool hostRegistered() const { return registered_; }

 signals:
  // Once, when a host is first seen.
  void hostAvailable();

 private slots:
  void check();

 private:
  QDBusConnection bus_;
  QDBusServiceWatcher* serviceWatcher_;
  bool registered_ = false;
};

}  // namespace wistmoor
