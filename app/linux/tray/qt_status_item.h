// The status item in the desktop's tray: an icon whose menu is drawn from
// the controller's rows, rebuilt whole on every change. The icon is created
// only once a tray exists: a status-item host, or after a short wait for one
// an XEmbed tray; until then the application runs on without it, says once
// that there is no tray, and takes that notice back when a tray appears. A
// status-item host that appears later takes the icon over from the XEmbed
// tray.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "app/linux/tray/tray_host_watcher.h"
#include "app/platform/notifier.h"
#include "app/platform/status_item.h"

class QMenu;
class QSystemTrayIcon;

namespace wistmoor {

class DBusMenuExporter;
class StatusNotifierItem;

class QtStatusItem final : public QObject, public StatusItem {
  Q_OBJECT

 public:
  // How long a tray host may take to appear at login before the user is told
  // there is none.
  static constexpr std::chrono::seconds kNoHostGrace{5};
  // How long an XEmbed tray that appears later waits for a status-item
  // host: panels that serve both start both, and the icon is better off as
  // a status item (its menu drawn by the panel).
  static constexpr std::chrono::milliseconds kStatusItemPreference{3000};

  explicit QtStatusItem(Notifier& notifier, QObject* parent = nullptr);
  ~QtStatusItem() override;

  bool setIcon(const std::string& name) override;
  void attachMenu(ActionHandler handler) override;
  void showMenu(const MenuRows& rows) override;
  void terminate() override;
  // Takes the icon off the tray at once, for good (at quit, before the
  // remaining work is waited for).
  void removeFromTray();

  // Whether the icon is in a tray, and the menu it shows.
  bool isShown() const;
  QMenu* menu() const { return menu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createStatusNotifierItem();
  void dropStatusNotifierItem();
  void createXEmbedIcon();
  void popUpMenu(const QPoint& where);
  void onGraceOver();
  void reportNoHost();
  void rebuildMenu();

  Notifier& notifier_;
  TrayHostWatcher hostWatcher_;
  QTimer noHostTimer_;
  QTimer xembedSettle_;
  bool noHostReported_ = false;
  bool removed_ = false;
  // The icon as a status item, its menu drawn by the host...
  StatusNotifierItem* item_ = nullptr;
  DBusMenuExporter* exportedMenu_ = nullptr;
  // ...or in an XEmbed tray, its menu drawn by Qt.
  QSystemTrayIcon* tray_ = nullptr;
  // Qt's own drawing of the menu: the XEmbed icon's, and on X11 the one a
  // left click opens where the host only reports the click.
  QMenu* menu_ = nullptr;
  std::string iconName_;
  MenuRows rows_;
  ActionHandler handler_;
};

}  // namespace wistmoor
