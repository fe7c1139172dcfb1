#include "app/linux/tray/status_notifier_item.h"

#include <unistd.h>

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QtEndian>
#include <cstdio>

#include "app/core/status/status_menu.h"
#include "app/linux/tray/dbus_menu_exporter.h"

namespace wistmoor {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// One image of an icon, "(iiay)": width, height and ARGB32 pixels in network
// byte order.
struct IconImage {
  int width = 0;
  int height = 0;
  QByteArray argb;
};

// "(sa(iiay)ss)": an icon name, its images, a title and a text.
struct ToolTipValue {
  QString iconName;
  QList<IconImage> images;
  QString title;
  QString text;
};

using IconImageList = QList<IconImage>;

}  // namespace
}  // namespace wistmoor

// The list too is registered under a name of its own: the bus finds a
// property's type by name.
Q_DECLARE_METATYPE(wistmoor::IconImageList)
Q_DECLARE_METATYPE(wistmoor::IconImage)
Q_DECLARE_METATYPE(wistmoor::ToolTipValue)

namespace wistmoor {
namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const IconImage& image) {
  arg.beginStructure();
  arg << image.width << image.height << image.argb;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, IconImage& image) {
  arg.beginStructure();
  arg >> image.width >> image.height >> image.argb;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const ToolTipValue& tip) {
  arg.beginStructure();
  arg << tip.iconName << tip.images << tip.title << tip.text;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, ToolTipValue& tip) {
  arg.beginStructure();
  arg >> tip.iconName >> tip.images >> tip.title >> tip.text;
  arg.endStructure();
  return arg;
}

void registerTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<IconImage>();
    qDBusRegisterMetaType<IconImageList>();
    qDBusRegisterMetaType<ToolTipValue>();
    return true;
  }();
  (void)done;
}

// The sizes hosts draw status icons at, also on scaled screens (22 and 24
// logical pixels at twice the density): each host takes the nearest, and
// none has to scale a small image up.
constexpr int kIconSides[] = {16, 22, 24, 32, 44, 48, 64};

QList<IconImage> imagesOf(const QIcon& icon) {
  QList<IconImage> images;
  if (icon.isNull()) return images;
  for (int side : kIconSides) {
    QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    if (image.width() != side || image.height() != side) image = image.scaled(side, side);
    IconImage out{image.width(), image.height(), QByteArray()};
    out.argb.resize(qsizetype(image.width()) * image.height() * 4);
    auto* dest = reinterpret_cast<quint32*>(out.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) *dest++ = qToBigEndian(line[x]);
    }
    images.push_back(std::move(out));
  }
  return images;
}

}  // namespace

// The bus side of the item, as hosts read it. The item is a menu: hosts open
// it on a left click as on a right click, instead of only telling the
// application.
// Types in signatures are written in full: the bus looks them up by the
// name they are registered under.
class StatusNotifierItemAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)
  Q_PROPERTY(QString IconName READ iconName)
  Q_PROPERTY(QString IconThemePath READ iconThemePath)
  Q_PROPERTY(wistmoor::IconImageList IconPixmap READ iconPixmap)
  Q_PROPERTY(QString OverlayIconName READ none)
  Q_PROPERTY(wistmoor::IconImageList OverlayIconPixmap READ noImages)
  Q_PROPERTY(QString AttentionIconName READ none)
  Q_PROPERTY(wistmoor::IconImageList AttentionIconPixmap READ noImages)
  Q_PROPERTY(QString AttentionMovieName READ none)
  Q_PROPERTY(wistmoor::ToolTipValue ToolTip READ toolTip)

 public:
  explicit StatusNotifierItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), item_(item) {
    connect(item, &StatusNotifierItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
    connect(item, &StatusNotifierItem::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
  }

  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return QStringLiteral("WistmoorAuth"); }
  QString title() const { return QString::fromUtf8(kStatusItemTitle); }
  QString status() const { return QStringLiteral("Active"); }
  int windowId() const { return 0; }
  bool itemIsMenu() const { return true; }
  QDBusObjectPath menu() const { return QDBusObjectPath(QString::fromLatin1(DBusMenuExporter::kObjectPath)); }
  QString iconName() const { return item_->iconName(); }
  QString iconThemePath() const { return item_->iconThemePath(); }
  wistmoor::IconImageList iconPixmap() const { return imagesOf(item_->icon()); }
  QString none() const { return {}; }
  wistmoor::IconImageList noImages() const { return {}; }
  wistmoor::ToolTipValue toolTip() const { return {item_->iconName(), {}, item_->toolTipTitle(), item_->toolTipText()}; }

 public slots:
  void Activate(int x, int y) { emit item_->activated(x, y); }
  void ContextMenu(int x, int y) { emit item_->contextMenuRequested(x, y); }
  void SecondaryActivate(int, int) {}
  void Scroll(int, const QString&) {}
  void ProvideXdgActivationToken(const QString&) {}

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  StatusNotifierItem* item_;
};

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      watcherWatch_(new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration, this)),
      // The name hosts expect of an item: the process and a per-process count.
      serviceName_(QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid())) {
  registerTypes();
  new StatusNotifierItemAdaptor(this);
  connect(watcherWatch_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    if (published_) registerWithWatcher();
  });
}

StatusNotifierItem::~StatusNotifierItem() {
  if (!published_) return;
  // Hosts drop the item when its name goes.
  bus_.unregisterObject(QString::fromLatin1(kObjectPath));
  bus_.unregisterService(serviceName_);
}

bool StatusNotifierItem::publish(QString* error) {
  if (published_) return true;
  if (!bus_.registerService(serviceName_)) {
    if (error) *error = QStringLiteral("the bus name %1 is taken: %2").arg(serviceName_, bus_.lastError().message());
    return false;
  }
  if (!bus_.registerObject(QString::fromLatin1(kObjectPath), this, QDBusConnection::ExportAdaptors)) {
    bus_.unregisterService(serviceName_);
    if (error) *error = QStringLiteral("the object path %1 is taken").arg(QString::fromLatin1(kObjectPath));
    return false;
  }
  published_ = true;
  registerWithWatcher();
  return true;
}

void StatusNotifierItem::registerWithWatcher() {
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << serviceName_;
  // The answer changes nothing: a watcher that is not there yet gets the
  // item when it appears.
  bus_.send(call);
}

void StatusNotifierItem::setIcon(const QString& themeName, const QString& themePath, const QIcon& pixels) {
  iconName_ = themeName;
  iconThemePath_ = themePath;
  icon_ = pixels;
  emit iconChanged();
}

void StatusNotifierItem::setToolTip(const QString& title, const QString& text) {
  if (title == toolTipTitle_ && text == toolTipText_) return;
  toolTipTitle_ = title;
  toolTipText_ = text;
  emit toolTipChanged();
}

}  // namespace wistmoor

#include "status_notifier_item.moc"
