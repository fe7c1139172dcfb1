#include "app/linux/desktop/sleep_watcher.h"

#include <QDBusConnection>
#include <cstdio>

namespace wistmoor {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

SleepWatcher::SleepWatcher(std::function<void()> onWake, QObject* parent)
    : QObject(parent), onWake_(std::move(onWake)) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "WistmoorAuth: no system bus; work missed during sleep waits for its timer\n");
    return;
  }
  // Naming the service makes Qt match only messages from its current owner,
  // also once logind (re)starts after us.
  listening_ = bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                           SLOT(prepareForSleep(bool)));
}

void SleepWatcher::prepareForSleep(bool start) {
  // true: about to sleep, nothing to do; the timers simply stop.
  if (!start && onWake_) onWake_();
}

}  // namespace wistmoor
