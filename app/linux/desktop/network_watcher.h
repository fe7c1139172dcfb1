// Tells when the network is reachable again, from Qt's network information:
// NetworkManager's state on the system bus where it runs, otherwise GLib's
// network monitor (NetworkManager, the desktop portal or the kernel's
// routes, whichever GLib finds). With neither, nothing is ever reported;
// that is said once on standard error.
#pragma once

#include <QNetworkInformation>
#include <QObject>
#include <QString>
#include <functional>

#include "app/platform/network_reachability.h"

namespace wistmoor {

class NetworkWatcher final : public QObject, public NetworkReachability {
  Q_OBJECT

 public:
  // Main thread, after the QCoreApplication.
  explicit NetworkWatcher(QObject* parent = nullptr);

  void whenReachableAgain(std::function<void()> back) override;

  // The backend that reports ("networkmanager", "glib"), or empty.
  QString backendName() const;

 private:
  void reachabilityChanged(QNetworkInformation::Reachability reachability);

  std::function<void()> back_;
  bool reachable_ = false;
};

}  // namespace wistmoor
