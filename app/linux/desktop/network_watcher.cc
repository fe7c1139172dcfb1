#include "app/linux/desktop/network_watcher.h"

#include <cstdio>
#include <utility>

namespace wistmoor {

namespace {

// Site counts: a provider inside the organisation's network is reached
// without the internet, and a retry that finds it still unreachable costs
// one request.
bool isReachable(QNetworkInformation::Reachability reachability) {
  return reachability == QNetworkInformation::Reachability::Site ||
         reachability == QNetworkInformation::Reachability::Online;
}

}  // namespace

NetworkWatcher::NetworkWatcher(QObject* parent) : QObject(parent) {
  // The platform's default (NetworkManager on Linux) first; without it any
  // backend that knows reachability (GLib's monitor).
  if (!QNetworkInformation::loadDefaultBackend() &&
      !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    std::fprintf(stderr, "WistmoorAuth: no network status; a failed renewal is retried on its back-off alone\n");
    return;
  }
  QNetworkInformation* info = QNetworkInformation::instance();
  reachable_ = isReachable(info->reachability());
  connect(info, &QNetworkInformation::reachabilityChanged, this, &NetworkWatcher::reachabilityChanged);
}

void NetworkWatcher::whenReachableAgain(std::function<void()> back) { back_ = std::move(back); }

QString NetworkWatcher::backendName() const {
  QNetworkInformation* info = QNetworkInformation::instance();
  return info ? info->backendName() : QString();
}

void NetworkWatcher::reachabilityChanged(QNetworkInformation::Reachability reachability) {
  const bool was = std::exchange(reachable_, isReachable(reachability));
  if (reachable_ && !was && back_) back_();
}

}  // namespace wistmoor
