/*
 * Learns over D-Bus whether a status-item host is registered. start() ties the watcher service's
 * appearance and its host signal to check(), which reads one property asynchronously. The first
 * true answer latches registered_ and emits hostAvailable; from then on check() returns at once.
 */
#include "app/linux/tray_host_watcher.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace wistmoor {

namespace {
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
}  // namespace

TrayHostWatcher::TrayHostWatcher(QDBusConnection bus, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      serviceWatcher_(new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration, this)) {}

void TrayHostWatcher::start() {
  connect(serviceWatcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatcher::check);
  // Any sender: the watcher's owner changes when the panel restarts.
  bus_.connect(QString(), kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
               SLOT(check()));
  // Covers a host that registered before the subscriptions above, for which no signal would come.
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
    // Deleted later, not here, because this object is still emitting finished.
    call->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *call;
    // An error reply leaves registered_ false, so the next signal asks again. The flag is tested
    // once more because an overlapping call may have set it.
    if (registered_ || reply.isError() || !reply.value().variant().toBool()) return;
    registered_ = true;
    emit hostAvailable();
  });
}

}  // namespace wistmoor
