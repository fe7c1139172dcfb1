// Tells when the desktop has a tray: a panel that shows status items
// (org.kde.StatusNotifierWatcher reporting a registered host), or on X11 an
// XEmbed tray (the owner of the _NET_SYSTEM_TRAY_S<screen> selection), which
// is all that i3bar, lxpanel, trayer or stalonetray offer. Qt chooses once
// per process how its tray icon talks to the panel, so the icon must not be
// created before a tray exists, or it misses a panel that starts after the
// application (at login, or after a crash of the panel).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

class QDBusServiceWatcher;

namespace wistmoor {

class TrayHostWatcher final : public QObject {
  Q_OBJECT

 public:
  explicit TrayHostWatcher(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // Asks the watcher now and whenever it (re)appears or reports a new host.
  void start();
  bool hostRegistered() const { return registered_; }

  // Whether an XEmbed tray serves this display now; false off X11.
  static bool xembedTrayPresent();
  // Looks for an XEmbed tray once a second until one appears; the X server
  // announces no new selection owner to a client that owns none.
  void watchForXEmbedTray();

 signals:
  // Once, when a status-item host is first seen.
  void hostAvailable();
  // Once, when an XEmbed tray is first seen by watchForXEmbedTray.
  void xembedTrayAvailable();

 private slots:
  void check();

 private:
  QDBusConnection bus_;
  QDBusServiceWatcher* serviceWatcher_;
  QTimer xembedPoll_;
  bool registered_ = false;
};

}  // namespace wistmoor
