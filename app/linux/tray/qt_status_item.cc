#include "app/linux/tray/qt_status_item.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <cstdio>
#include <xcb/xcb.h>

#include "app/core/status/status_menu.h"
#include "app/linux/tray/dbus_menu_exporter.h"
#include "app/linux/tray/menu_renderer.h"
#include "app/linux/tray/status_notifier_item.h"
#include "app/linux/tray/styled_menu_style.h"
#include "app/linux/tray/system_colors.h"
#include "app/linux/tray/theme_icons.h"
#include "app/linux/tray/x11_connection.h"

namespace wistmoor {

namespace {

// The application's icons are compiled in as a theme directory, so that
// the program finds them before it is installed.
constexpr char kBuiltInIcons[] = ":/icons";

// The icon as hosts are given it: a theme name and the folder of that theme
// when an icon theme directory holds it, and always its pixels.
struct TrayIcon {
  QString themeName;
  QString themePath;
  QIcon pixels;
};

// The icon, preferably its "-symbolic" form. An installed one goes to the
// host by name as well as pixels, and a host that recolours symbolic icons
// draws it in its own foreground colour. Otherwise only pixels go: a host
// asked for a name it cannot find may draw nothing at all. The icon's own
// colours, a dark glyph with a light rim, stand out on light and dark
// panels that show the pixels as they are.
TrayIcon trayIconOf(const std::string& name) {
  for (QString candidate : {QString::fromStdString(name) + "-symbolic", QString::fromStdString(name)}) {
    if (ThemedIcon installed = installedIcon(candidate, QStringLiteral("apps")); installed.found())
      return {installed.name, installed.themePath, QIcon(installed.file)};
    QString builtIn = QString(kBuiltInIcons) + "/hicolor/scalable/apps/" + candidate + ".svg";
    if (QFileInfo::exists(builtIn)) return {QString(), QString(), QIcon(builtIn)};
  }
  return {};
}

// X11 requests are sent when Qt's loop next runs; at quit it runs no more.
void flushX11() {
  if (xcb_connection_t* connection = x11Connection()) xcb_flush(connection);
}

constexpr char kNoTrayNotice[] = "no-tray";

// Whether the tray host shows the exported menu itself, so that a click
// must not open ours too. That is every Wayland session, also for a program
// running through XWayland there (the login manager names the session's
// type): its pointer position is stale while the pointer is over a Wayland
// panel, and the host has the menu anyway.
bool hostDrawsMenu() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland")) ||
         qgetenv("XDG_SESSION_TYPE") == "wayland";
}

}  // namespace

QtStatusItem::QtStatusItem(Notifier& notifier, QObject* parent) : QObject(parent), notifier_(notifier) {
  connect(&hostWatcher_, &TrayHostWatcher::hostAvailable, this, [this] {
    noHostTimer_.stop();
    xembedSettle_.stop();
    createStatusNotifierItem();
  });
  noHostTimer_.setSingleShot(true);
  noHostTimer_.setInterval(kNoHostGrace);
  connect(&noHostTimer_, &QTimer::timeout, this, &QtStatusItem::onGraceOver);
  xembedSettle_.setSingleShot(true);
  xembedSettle_.setInterval(kStatusItemPreference);
  connect(&xembedSettle_, &QTimer::timeout, this, &QtStatusItem::createXEmbedIcon);
  connect(&hostWatcher_, &TrayHostWatcher::xembedTrayAvailable, &xembedSettle_, qOverload<>(&QTimer::start));
  qApp->installEventFilter(this);
  hostWatcher_.start();
  noHostTimer_.start();
}

QtStatusItem::~QtStatusItem() {
  qApp->removeEventFilter(this);
  delete item_;
  delete exportedMenu_;
  delete tray_;
  delete menu_;
}

bool QtStatusItem::setIcon(const std::string& name) {
  iconName_ = name;
  const TrayIcon icon = trayIconOf(name);
  if (item_) item_->setIcon(icon.themeName, icon.themePath, icon.pixels);
  if (tray_) tray_->setIcon(icon.pixels);
  return !icon.pixels.isNull();
}

void QtStatusItem::attachMenu(ActionHandler handler) { handler_ = std::move(handler); }

void QtStatusItem::showMenu(const MenuRows& rows) {
  rows_ = rows;
  rebuildMenu();
}

void QtStatusItem::terminate() { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); }

bool QtStatusItem::isShown() const { return item_ || (tray_ && tray_->isVisible()); }

void QtStatusItem::removeFromTray() {
  removed_ = true;
  noHostTimer_.stop();
  xembedSettle_.stop();
  dropStatusNotifierItem();
  if (!tray_) return;
  tray_->hide();
  delete tray_;
  tray_ = nullptr;
  flushX11();
}

void QtStatusItem::createStatusNotifierItem() {
  if (item_ || removed_) return;
  // The host's item replaces an XEmbed icon made while there was no host.
  if (tray_) {
    tray_->hide();
    delete tray_;
    tray_ = nullptr;
    flushX11();
  }
  exportedMenu_ = new DBusMenuExporter(QDBusConnection::sessionBus(), [this](MenuAction action) {
    if (handler_) handler_(action);
  });
  item_ = new StatusNotifierItem(QDBusConnection::sessionBus());
  const TrayIcon icon = trayIconOf(iconName_);
  item_->setIcon(icon.themeName, icon.themePath, icon.pixels);
  // Hosts open the exported menu on either click. One that only reports a
  // click, or asks for the menu, gets Qt's on X11. Under Wayland a popup of
  // ours would have no parent surface to attach to: it would become a
  // window of its own.
  connect(item_, &StatusNotifierItem::activated, this, [this] { popUpMenu(QCursor::pos()); });
  connect(item_, &StatusNotifierItem::contextMenuRequested, this, [this](int x, int y) { popUpMenu({x, y}); });
  rebuildMenu();
  QString error;
  if (!exportedMenu_->publish() || !item_->publish(&error)) {
    std::fprintf(stderr, "WistmoorAuth: the tray icon could not be put on the session bus: %s\n",
                 qPrintable(error.isEmpty() ? QStringLiteral("the menu's object path is taken") : error));
    dropStatusNotifierItem();
    return;
  }
  if (noHostReported_) notifier_.remove(kNoTrayNotice);
}

void QtStatusItem::dropStatusNotifierItem() {
  delete item_;
  item_ = nullptr;
  delete exportedMenu_;
  exportedMenu_ = nullptr;
}

void QtStatusItem::createXEmbedIcon() {
  if (tray_ || item_ || removed_) return;
  // Qt asks whether a status-item host is registered at this first call and
  // keeps to the answer: none (on X11) means an XEmbed icon.
  tray_ = new QSystemTrayIcon(trayIconOf(iconName_).pixels, this);
  rebuildMenu();
  tray_->setContextMenu(menu_);
  // A left click opens the same menu as a right click; XEmbed trays only
  // report the click.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) popUpMenu(QCursor::pos());
  });
  tray_->show();
  if (noHostReported_) notifier_.remove(kNoTrayNotice);
}

void QtStatusItem::popUpMenu(const QPoint& where) {
  if (menu_ && !hostDrawsMenu()) menu_->popup(where);
}

void QtStatusItem::onGraceOver() {
  if (hostWatcher_.hostRegistered()) return;
  if (TrayHostWatcher::xembedTrayPresent()) {
    createXEmbedIcon();
    return;
  }
  reportNoHost();
  hostWatcher_.watchForXEmbedTray();
}

void QtStatusItem::reportNoHost() {
  if (noHostReported_) return;
  noHostReported_ = true;
  std::fprintf(stderr,
               "WistmoorAuth: no system tray found; sign-in stays renewed in the background, "
               "and the icon appears when a tray starts\n");
  notifier_.add({kNoTrayNotice, "Wistmoor", "找不到系統匣：WistmoorAuth 會在背景保持登入，系統匣出現時就會顯示圖示。"});
}

void QtStatusItem::rebuildMenu() {
  if (!item_ && !tray_) return;
  // The tool tip tells the state the menu shows, under the title; screen
  // readers read it for the icon. An XEmbed tray's tool tip is one text.
  // Hosts take a status item's tool tip as markup, and Qt takes a text that
  // looks like markup as such: a name holding "<" or "&" is shown as
  // written.
  const QString title = QString::fromUtf8(kStatusItemTitle);
  const QString toolTip = QString::fromStdString(toolTipText(rows_));
  if (item_) item_->setToolTip(title, toolTip.toHtmlEscaped());
  if (tray_)
    tray_->setToolTip(Qt::convertFromPlainText(toolTip.isEmpty() ? title : title + QLatin1Char('\n') + toolTip));
  const ColorScheme scheme = colorSchemeOf(QApplication::palette());
  if (exportedMenu_) exportedMenu_->setRows(rows_, scheme);
  // One menu for the icon's whole life, emptied and refilled.
  if (!menu_) {
    menu_ = new QMenu;
    menu_->setStyle(&StyledMenuStyle::instance());
  }
  // A clicked row may still be on the stack: the old rows leave the menu now
  // and are deleted once control is back in the loop.
  for (QAction* old : menu_->actions()) {
    menu_->removeAction(old);
    old->deleteLater();
  }
  fillMenu(*menu_, rows_, scheme, [this](MenuAction action) {
    if (handler_) handler_(action);
  });
}

bool QtStatusItem::eventFilter(QObject* watched, QEvent* event) {
  // The symbols' colours follow the light or dark palette.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) rebuildMenu();
  return QObject::eventFilter(watched, event);
}

}  // namespace wistmoor
