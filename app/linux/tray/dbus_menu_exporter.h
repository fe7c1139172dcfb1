// The status menu published over DBusMenu (com.canonical.dbusmenu), the
// protocol status-item hosts read a menu with and then draw it themselves:
// labels written exactly as shown, enabled flags, separators, shortcuts and
// row symbols. Written here rather than taken from Qt's tray icon, whose
// exporter rewrites labels through its access-key handling and cannot say
// that the item is a menu.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <vector>

#include "app/linux/tray/system_colors.h"
#include "app/platform/menu_row.h"

namespace wistmoor {

class DBusMenuExporter final : public QObject {
  Q_OBJECT

 public:
  static constexpr char kObjectPath[] = "/MenuBar";

  // A clicked row's action, on the main thread.
  using ActionHandler = std::function<void(MenuAction)>;

  DBusMenuExporter(QDBusConnection bus, ActionHandler onAction, QObject* parent = nullptr);
  ~DBusMenuExporter() override;

  // Puts the menu on the bus at kObjectPath; false when the path is taken.
  bool publish();
  // Replaces the rows; hosts are told to read the menu again.
  void setRows(const MenuRows& rows, ColorScheme scheme);

  // One menu entry as hosts read it: its id and properties.
  struct Item {
    int id = 0;
    MenuAction action = MenuAction::None;
    bool enabled = false;
    QVariantMap properties;
  };

  // What the bus interface answers with.
  uint revision() const { return revision_; }
  const std::vector<Item>& items() const { return items_; }
  const Item* find(int id) const;
  // A "clicked" event on an enabled row with an action runs that action.
  void handleEvent(int id, const QString& eventId);

 signals:
  void layoutUpdated(uint revision, int parentId);

 private:
  QDBusConnection bus_;
  ActionHandler onAction_;
  bool published_ = false;
  uint revision_ = 1;
  int nextId_ = 1;
  std::vector<Item> items_;
};

// The DBusMenu label of a shown text: "_" marks an access key there, so a
// literal one is written twice.
QString dbusMenuLabel(const QString& shown);

}  // namespace wistmoor
