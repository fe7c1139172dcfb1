// The application's item in a status-item host (org.kde.StatusNotifierItem):
// its icon by name and as pixels, its title and tool tip, and its menu,
// which the host opens on either click. Registers with the host's watcher,
// and again whenever a watcher (re)appears, as after a panel restart.
#pragma once

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

namespace wistmoor {

class StatusNotifierItem final : public QObject {
  Q_OBJECT

 public:
  static constexpr char kObjectPath[] = "/StatusNotifierItem";

  explicit StatusNotifierItem(QDBusConnection bus, QObject* parent = nullptr);
  ~StatusNotifierItem() override;

  // Puts the item on the bus under its own name and registers it with the
  // watcher; false, with the reason, when the bus refuses the name or path.
  bool publish(QString* error);

  // The icon: a theme name hosts look up (empty when no theme holds it), the
  // folder that theme lies in, and the pixels for hosts that find no name.
  void setIcon(const QString& themeName, const QString& themePath, const QIcon& pixels);
  void setToolTip(const QString& title, const QString& text);

  const QString& serviceName() const { return serviceName_; }

  // What the bus interface answers with.
  QString iconName() const { return iconName_; }
  QString iconThemePath() const { return iconThemePath_; }
  const QIcon& icon() const { return icon_; }
  QString toolTipTitle() const { return toolTipTitle_; }
  QString toolTipText() const { return toolTipText_; }

 signals:
  // A left click the host passed on (x, y: where, in screen coordinates).
  void activated(int x, int y);
  // The host asks the application to show its menu there itself.
  void contextMenuRequested(int x, int y);
  void iconChanged();
  void toolTipChanged();

 private:
  void registerWithWatcher();

  QDBusConnection bus_;
  QDBusServiceWatcher* watcherWatch_;
  QString serviceName_;
  bool published_ = false;
  QString iconName_;
  QString iconThemePath_;
  QIcon icon_;
  QString toolTipTitle_;
  QString toolTipText_;
};

}  // namespace wistmoor
