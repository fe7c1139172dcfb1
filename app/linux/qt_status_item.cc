#include "app/linux/qt_status_item.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdio>
#include <xcb/xcb.h>

#include "app/linux/menu_renderer.h"
#include "app/linux/styled_menu_style.h"
#include "app/linux/system_colors.h"
#include "app/linux/x11_connection.h"

namespace wistmoor {

namespace {

// The application's icons are compiled in as a theme directory, so that
// the program finds them before it is installed.
constexpr char kBuiltInIcons[] = ":/icons";

// Whether an icon theme directory that every program searches (the XDG data
// directories' "icons", where the package installs it) holds the icon.
bool installedThemeHas(const QString& iconName) {
  for (const QString& dir : QIcon::themeSearchPaths()) {
    if (dir.startsWith(QLatin1Char(':'))) continue;
    if (QFileInfo::exists(dir + "/hicolor/scalable/apps/" + iconName + ".svg")) return true;
  }
  return false;
}

// The icon, preferably its "-symbolic" form. An installed one is taken from
// the theme by name: Qt then hands the panel the name as well as pixels,
// and a panel that recolours symbolic icons draws it in its own foreground
// colour. Otherwise only pixels go: a panel asked for a name it cannot find
// may draw nothing at all (lxqt-panel does, as Qt sends no theme path). The
// icon's own colours, a dark glyph with a light rim, stand out on light and
// dark panels that show the pixels as they are.
QIcon themeIcon(const std::string& name) {
  for (QString candidate : {QString::fromStdString(name) + "-symbolic", QString::fromStdString(name)}) {
    if (installedThemeHas(candidate)) return QIcon::fromTheme(candidate);
    QString builtIn = QString(kBuiltInIcons) + "/hicolor/scalable/apps/" + candidate + ".svg";
    if (QFileInfo::exists(builtIn)) return QIcon(builtIn);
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
    createTrayIcon();
  });
  noHostTimer_.setSingleShot(true);
  noHostTimer_.setInterval(kNoHostGrace);
  connect(&noHostTimer_, &QTimer::timeout, this, &QtStatusItem::onGraceOver);
  xembedSettle_.setSingleShot(true);
  xembedSettle_.setInterval(kStatusItemPreference);
  connect(&xembedSettle_, &QTimer::timeout, this, &QtStatusItem::createTrayIcon);
  connect(&hostWatcher_, &TrayHostWatcher::xembedTrayAvailable, &xembedSettle_, qOverload<>(&QTimer::start));
  qApp->installEventFilter(this);
  hostWatcher_.start();
  noHostTimer_.start();
}

QtStatusItem::~QtStatusItem() {
  qApp->removeEventFilter(this);
  delete tray_;
  delete menu_;
}

bool QtStatusItem::setIcon(const std::string& name) {
  icon_ = themeIcon(name);
  if (tray_) tray_->setIcon(icon_);
  return !icon_.isNull();
}

void QtStatusItem::attachMenu(ActionHandler handler) { handler_ = std::move(handler); }

void QtStatusItem::showMenu(const MenuRows& rows) {
  rows_ = rows;
  rebuildMenu();
}

void QtStatusItem::terminate() { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); }

bool QtStatusItem::isShown() const { return tray_ && tray_->isVisible(); }

void QtStatusItem::removeFromTray() {
  removed_ = true;
  noHostTimer_.stop();
  xembedSettle_.stop();
  if (!tray_) return;
  tray_->hide();
  delete tray_;
  tray_ = nullptr;
  flushX11();
}

void QtStatusItem::createTrayIcon() {
  if (tray_ || removed_) return;
  // Qt asks whether a status-item host is registered at this first call and
  // keeps to the answer: a host now means a status item, none (on X11) an
  // XEmbed icon.
  tray_ = new QSystemTrayIcon(icon_, this);
  tray_->setToolTip(QStringLiteral("Wistmoor"));
  rebuildMenu();
  // A left click opens the same menu as a right click, as status items do
  // elsewhere; X11 panels only report the click. Under Wayland the host
  // draws the exported menu itself, and a popup of ours would have no
  // parent surface to attach to: it would become a window of its own.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && menu_ && !hostDrawsMenu()) menu_->popup(QCursor::pos());
  });
  tray_->show();
  if (noHostReported_) notifier_.remove(kNoTrayNotice);
}

void QtStatusItem::onGraceOver() {
  if (hostWatcher_.hostRegistered()) return;
  if (TrayHostWatcher::xembedTrayPresent()) {
    createTrayIcon();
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
  if (!tray_) return;
  // One menu for the icon's whole life, emptied and refilled: handing the
  // tray a new menu makes Qt's exporter delete the old one's DBusMenu side
  // while its queued updates are still on their way, which crashes. The
  // tray gets the menu before its first rows, as some panels drop an icon
  // that has no menu.
  if (!menu_) {
    menu_ = new QMenu;
    menu_->setStyle(&StyledMenuStyle::instance());
    tray_->setContextMenu(menu_);
  }
  // A clicked row may still be on the stack: the old rows leave the menu now
  // and are deleted once control is back in the loop.
  for (QAction* old : menu_->actions()) {
    menu_->removeAction(old);
    old->deleteLater();
  }
  fillMenu(*menu_, rows_, colorSchemeOf(QApplication::palette()), [this](MenuAction action) {
    if (handler_) handler_(action);
  });
}

bool QtStatusItem::eventFilter(QObject* watched, QEvent* event) {
  // The symbols' colours follow the light or dark palette.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) rebuildMenu();
  return QObject::eventFilter(watched, event);
}

}  // namespace wistmoor
