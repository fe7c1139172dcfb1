#include "app/linux/tray/dbus_menu_exporter.h"

#include <QBuffer>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QIcon>
#include <QPixmap>

#include "app/linux/tray/menu_renderer.h"
#include "app/linux/tray/menu_symbols.h"
#include "app/linux/tray/theme_icons.h"

namespace wistmoor {
namespace {

// GetLayout's tree: an item, its properties and its children, each child a
// variant holding the same structure, "(ia{sv}av)".
struct LayoutNode {
  int id = 0;
  QVariantMap properties;
  QList<LayoutNode> children;
};

// GetGroupProperties' and ItemsPropertiesUpdated's "(ia{sv})".
struct ItemProperties {
  int id = 0;
  QVariantMap properties;
};

// ItemsPropertiesUpdated's removed properties, "(ias)".
struct ItemPropertyNames {
  int id = 0;
  QStringList names;
};

// EventGroup's "(isvu)".
struct MenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};

using ItemPropertiesList = QList<ItemProperties>;
using ItemPropertyNamesList = QList<ItemPropertyNames>;
using MenuEventList = QList<MenuEvent>;

}  // namespace
}  // namespace wistmoor

// Lists too are registered under a name of their own: the bus finds a
// signature's types by name.
Q_DECLARE_METATYPE(wistmoor::ItemPropertiesList)
Q_DECLARE_METATYPE(wistmoor::ItemPropertyNamesList)
Q_DECLARE_METATYPE(wistmoor::MenuEventList)
Q_DECLARE_METATYPE(wistmoor::LayoutNode)
Q_DECLARE_METATYPE(wistmoor::ItemProperties)
Q_DECLARE_METATYPE(wistmoor::ItemPropertyNames)
Q_DECLARE_METATYPE(wistmoor::MenuEvent)

namespace wistmoor {
namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const LayoutNode& node) {
  arg.beginStructure();
  arg << node.id << node.properties;
  arg.beginArray(qMetaTypeId<QDBusVariant>());
  for (const LayoutNode& child : node.children) arg << QDBusVariant(QVariant::fromValue(child));
  arg.endArray();
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, LayoutNode& node) {
  arg.beginStructure();
  arg >> node.id >> node.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    LayoutNode childNode;
    child.variant().value<QDBusArgument>() >> childNode;
    node.children.push_back(childNode);
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const ItemProperties& item) {
  arg.beginStructure();
  arg << item.id << item.properties;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, ItemProperties& item) {
  arg.beginStructure();
  arg >> item.id >> item.properties;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const ItemPropertyNames& item) {
  arg.beginStructure();
  arg << item.id << item.names;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, ItemPropertyNames& item) {
  arg.beginStructure();
  arg >> item.id >> item.names;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& event) {
  arg.beginStructure();
  arg << event.id << event.eventId << event.data << event.timestamp;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& event) {
  arg.beginStructure();
  arg >> event.id >> event.eventId >> event.data >> event.timestamp;
  arg.endStructure();
  return arg;
}

void registerTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<LayoutNode>();
    qDBusRegisterMetaType<ItemProperties>();
    qDBusRegisterMetaType<ItemPropertiesList>();
    qDBusRegisterMetaType<ItemPropertyNames>();
    qDBusRegisterMetaType<ItemPropertyNamesList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEventList>();
    // A shortcut: key combinations, each a list of key names.
    qDBusRegisterMetaType<QList<QStringList>>();
    return true;
  }();
  (void)done;
}

// Only the named properties; all of them when none is named.
QVariantMap selected(const QVariantMap& properties, const QStringList& names) {
  if (names.isEmpty()) return properties;
  QVariantMap chosen;
  for (const QString& name : names)
    if (auto found = properties.find(name); found != properties.end()) chosen.insert(name, *found);
  return chosen;
}

QByteArray pngOf(const QIcon& icon) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  icon.pixmap(kMenuSymbolSize, kMenuSymbolSize).save(&buffer, "PNG");
  return png;
}

QVariantMap propertiesOf(const MenuRow& row, ColorScheme scheme) {
  if (row.kind == MenuRowKind::Separator) return {{"type", QStringLiteral("separator")}};
  QVariantMap properties{{"label", dbusMenuLabel(QString::fromStdString(row.text()))}};
  // The label keeps the indent and tab the row is laid out by; a screen
  // reader gets the text as read, as in Qt's own menu (menu_text.h).
  if (const std::string readable = row.readableText(); readable != row.text())
    properties.insert("accessible-desc", QString::fromStdString(readable));
  if (!row.enabled) properties.insert("enabled", false);
  if (row.keyEquivalent.size() == 1 && row.keyEquivalent[0] >= 'a' && row.keyEquivalent[0] <= 'z') {
    const QString key(QChar(row.keyEquivalent[0] - 'a' + 'A'));
    properties.insert("shortcut", QVariant::fromValue(QList<QStringList>{{QStringLiteral("Control"), key}}));
  }
  if (row.symbol) {
    // By name as well as by pixels: a host draws a named icon at the
    // screen's scale, and a symbolic one in its menu's own text colour,
    // which the app cannot know. The pixels are for hosts that find no name.
    if (ThemedIcon themed = installedIcon(symbolThemeName(*row.symbol), kSymbolContext); themed.found())
      properties.insert("icon-name", themed.name);
    if (QIcon icon = symbolIconOf(*row.symbol, scheme); !icon.isNull()) properties.insert("icon-data", pngOf(icon));
  }
  return properties;
}

}  // namespace

// The bus side: com.canonical.dbusmenu, version 3, answered from the
// exporter's items. Every item is a direct child of the root.
// Types in signatures are written in full: the bus looks them up by the
// name they are registered under.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ textDirection)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

 public:
  explicit DBusMenuAdaptor(DBusMenuExporter* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
    connect(menu, &DBusMenuExporter::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
  }

  uint version() const { return 3; }
  QString textDirection() const { return QStringLiteral("ltr"); }
  QString status() const { return QStringLiteral("normal"); }
  QStringList iconThemePath() const { return {}; }

 public slots:
  uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames, wistmoor::LayoutNode& layout) {
    layout.id = parentId;
    if (parentId == 0) {
      layout.properties = selected({{"children-display", QStringLiteral("submenu")}}, propertyNames);
      if (recursionDepth != 0)
        for (const DBusMenuExporter::Item& item : menu_->items())
          layout.children.push_back({item.id, selected(item.properties, propertyNames), {}});
    } else if (const DBusMenuExporter::Item* item = menu_->find(parentId)) {
      layout.properties = selected(item->properties, propertyNames);
    }
    return menu_->revision();
  }

  wistmoor::ItemPropertiesList GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames) {
    wistmoor::ItemPropertiesList found;
    for (const DBusMenuExporter::Item& item : menu_->items())
      if (ids.isEmpty() || ids.contains(item.id)) found.push_back({item.id, selected(item.properties, propertyNames)});
    return found;
  }

  QDBusVariant GetProperty(int id, const QString& name) {
    const DBusMenuExporter::Item* item = menu_->find(id);
    return QDBusVariant(item ? item->properties.value(name, QString()) : QVariant(QString()));
  }

  void Event(int id, const QString& eventId, const QDBusVariant&, uint) { menu_->handleEvent(id, eventId); }

  QList<int> EventGroup(const wistmoor::MenuEventList& events) {
    QList<int> unknown;
    for (const wistmoor::MenuEvent& event : events) {
      if (menu_->find(event.id))
        menu_->handleEvent(event.id, event.eventId);
      else
        unknown.push_back(event.id);
    }
    return unknown;
  }

  // The rows are always up to date: nothing to fetch before the menu opens.
  bool AboutToShow(int) { return false; }

  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    for (int id : ids)
      if (id != 0 && !menu_->find(id)) idErrors.push_back(id);
    return {};
  }

 signals:
  void ItemsPropertiesUpdated(const wistmoor::ItemPropertiesList& updatedProps, const wistmoor::ItemPropertyNamesList& removedProps);
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  DBusMenuExporter* menu_;
};

QString dbusMenuLabel(const QString& shown) {
  QString label = shown;
  label.replace(QLatin1Char('_'), QStringLiteral("__"));
  return label;
}

DBusMenuExporter::DBusMenuExporter(QDBusConnection bus, ActionHandler onAction, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), onAction_(std::move(onAction)) {
  registerTypes();
  new DBusMenuAdaptor(this);
}

DBusMenuExporter::~DBusMenuExporter() {
  if (published_) bus_.unregisterObject(QString::fromLatin1(kObjectPath));
}

bool DBusMenuExporter::publish() {
  if (!published_) published_ = bus_.registerObject(QString::fromLatin1(kObjectPath), this, QDBusConnection::ExportAdaptors);
  return published_;
}

void DBusMenuExporter::setRows(const MenuRows& rows, ColorScheme scheme) {
  std::vector<Item> items;
  items.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const MenuRow& row = rows[i];
    Item item{0, row.action, row.enabled && row.kind != MenuRowKind::Separator, propertiesOf(row, scheme)};
    // A row that keeps its place and purpose keeps its id, so that a host
    // showing the menu updates it in place; any other row gets a new one, so
    // that a click on a row that has just gone cannot reach its successor.
    const bool samePlace = i < items_.size() && items_[i].action == row.action &&
                           items_[i].properties.value("type") == item.properties.value("type");
    item.id = samePlace ? items_[i].id : nextId_++;
    items.push_back(std::move(item));
  }
  items_ = std::move(items);
  ++revision_;
  emit layoutUpdated(revision_, 0);
}

const DBusMenuExporter::Item* DBusMenuExporter::find(int id) const {
  for (const Item& item : items_)
    if (item.id == id) return &item;
  return nullptr;
}

void DBusMenuExporter::handleEvent(int id, const QString& eventId) {
  if (eventId != QLatin1String("clicked")) return;
  const Item* item = find(id);
  if (!item || !item->enabled || item->action == MenuAction::None || !onAction_) return;
  onAction_(item->action);
}

}  // namespace wistmoor

#include "dbus_menu_exporter.moc"
