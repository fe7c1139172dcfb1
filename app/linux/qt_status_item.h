// The status item in the desktop's tray: an icon whose menu is drawn from
// the controller's rows, rebuilt whole on every change. The icon is created
// only once a tray host exists; until then the application runs on without
// it, and says once that there is no tray.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "app/linux/tray_host_watcher.h"
#include "app/platform/notifier.h"
#include "app/platform/status_item.h"

class QMenu;
class QSystemTrayIcon;

namespace wistmoor {

class QtStatusItem final : public QObject, public StatusItem {
  Q_OBJECT

 public:
  // How long a tray host may take to appear at login before the user is told
  // there is none.
  static constexpr std::chrono::seconds kNoHostGrace{5};

  explicit QtStatusItem(Notifier& notifier, QObject* parent = nullptr);
  ~QtStatusItem() override;

  bool setIcon(const std::string& name) override;
  void attachMenu(ActionHandler handler) override;
  void showMenu(const MenuRows& rows) override;
  void terminate() override;

  // Whether the icon is in a tray, and the menu it shows.
  bool isShown() const;
  QMenu* menu() const { return menu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createTrayIcon();
  void reportNoHost();
  void rebuildMenu();

  Notifier& notifier_;
  TrayHostWatcher hostWatcher_;
  QTimer noHostTimer_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QIcon icon_;
  MenuRows rows_;
  ActionHandler handler_;
};

}  // namespace wistmoor
