// Tells when the machine has woken from sleep: logind's
// PrepareForSleep(false) on the system bus. Only the owner of
// org.freedesktop.login1 is listened to, so another program on the bus
// cannot pose as logind. Without a system bus (containers, some minimal
// systems) nothing is ever reported; that is said once on standard error.
#pragma once

#include <QObject>
#include <functional>

namespace wistmoor {

class SleepWatcher final : public QObject {
  Q_OBJECT

 public:
  explicit SleepWatcher(std::function<void()> onWake, QObject* parent = nullptr);

  // Whether the signal is subscribed on a connected system bus.
  bool isListening() const { return listening_; }

 private slots:
  void prepareForSleep(bool start);

 private:
  std::function<void()> onWake_;
  bool listening_ = false;
};

}  // namespace wistmoor
