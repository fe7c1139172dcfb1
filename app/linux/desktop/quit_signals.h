// SIGINT and SIGTERM (Ctrl+C, a logout of the desktop session, systemd)
// end the application the same way as its quit row: the handler only writes
// a byte, and the main loop, woken by it, quits.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace wistmoor {

class QuitSignals final : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; one instance per process, on the main thread.
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;

 signals:
  void quitRequested(int signal);

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace wistmoor
