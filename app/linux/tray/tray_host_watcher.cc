/*
 * Finds a tray by two separate routes. For status-item hosts, start() subscribes to D-Bus and
 * check() asks for a property without blocking; the first true answer sets registered_, stops the
 * XEmbed poll and emits hostAvailable. For XEmbed, a timer repeats xembedTrayPresent() until the
 * selection has an owner. registered_ is never cleared, so later checks return at once and the
 * poll no longer starts.
 */
#include "app/linux/tray/tray_host_watcher.h"

#include <xcb/xcb.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/linux/tray/x11_connection.h"

namespace wistmoor {

namespace {
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
}  // namespace

TrayHostWatcher::TrayHostWatcher(QDBusConnection bus, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      serviceWatcher_(new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration, this)) {
  xembedPoll_.setInterval(std::chrono::seconds(1));
  connect(&xembedPoll_, &QTimer::timeout, this, [this] {
    if (!xembedTrayPresent()) return;
    xembedPoll_.stop();
    emit xembedTrayAvailable();
  });
}

void TrayHostWatcher::start() {
  connect(serviceWatcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatcher::check);
  // Any sender: the watcher's owner changes when the panel restarts.
  bus_.connect(QString(), kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
               SLOT(check()));
  // Asked after subscribing, so that a host registering in between is not missed.
  check();
}

void TrayHostWatcher::check() {
  if (registered_) return;
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *call;
    // Checks can overlap when both signals arrive close together, so registered_ is tested again
    // to emit only once. An error counts as no host yet.
    if (registered_ || reply.isError() || !reply.value().variant().toBool()) return;
    registered_ = true;
    xembedPoll_.stop();
    emit hostAvailable();
  });
}

bool TrayHostWatcher::xembedTrayPresent() {
  xcb_connection_t* connection = x11Connection();
  if (!connection) return false;
  // The tray of the default screen, as Qt's own XEmbed icon uses it.
  int screen = 0;
  if (const char* display = std::getenv("DISPLAY")) {
    std::string text(display);
    // Only a dot after the last colon starts a screen number: ":0.1" gives 1, ":0" stays at 0, and
    // dots in a host name are passed over.
    if (auto dot = text.rfind('.'); dot != std::string::npos && dot > text.rfind(':')) {
      screen = std::atoi(text.c_str() + dot + 1);
    }
  }
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  // xcb hands out replies allocated with malloc, hence std::free. Each of the two requests waits
  // for the server's answer.
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.c_str()), nullptr),
      &std::free);
  if (!atom) return false;
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr), &std::free);
  return owner && owner->owner != XCB_NONE;
}

void TrayHostWatcher::watchForXEmbedTray() {
  // Off X11 (Wayland) there is no XEmbed to wait for.
  if (!x11Connection()) return;
  // The first look comes a full second after this call; a tray that is already there is seen
  // sooner by calling xembedTrayPresent().
  if (!registered_ && !xembedPoll_.isActive()) xembedPoll_.start();
}

}  // namespace wistmoor
