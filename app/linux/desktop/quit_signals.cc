/*
 * Carries a signal's number from the handler through a socket pair to the main loop, which emits
 * it as quitRequested.
 */
#include "app/linux/desktop/quit_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>

namespace wistmoor {

namespace {

int pipeEnds[2] = {-1, -1};

void onSignal(int signal) {
  unsigned char byte = static_cast<unsigned char>(signal);
  // Nothing else is safe in a signal handler; a full pipe loses nothing,
  // since one byte already waits.
  [[maybe_unused]] ssize_t written = ::write(pipeEnds[1], &byte, 1);
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  // Non-blocking, so that a full buffer cannot stall the handler and the read loop ends once
  // empty; if this fails, both signals keep their earlier action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) return;
  notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1) emit quitRequested(byte);
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// With the default actions back, either signal ends the process without quitRequested.
QuitSignals::~QuitSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

}  // namespace wistmoor
