// Hands the provider's redirect from the URL-scheme handler to the running
// WistmoorAuth. The browser starts "WistmoorAuth wistmoor-auth://callback?..."
// as a new process; that process connects to a local socket of the running
// instance, sends the URL and exits.
//
// The socket lives in $XDG_RUNTIME_DIR/wistmoor-auth/, a directory only the
// user can enter; the socket file is owner-only as well, and each peer's user
// id is checked. The running instance takes only well-formed
// "wistmoor-auth://callback" URLs.
//
// One instance per user: the running one holds an exclusive lock on
// "instance.lock" beside the socket for its whole life, so two started at
// the same moment cannot both take the socket.
//
// Wire format: the URL and a line feed; the answer "accepted" or "rejected"
// and a line feed. At most kMaxPeers connections are open at once; when
// another arrives, the oldest is served if its line is there, or dropped,
// so idle connections cannot pile up and keep out a real hand-over.
#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <chrono>
#include <functional>
#include <list>
#include <string>

#include "common/result.h"

namespace wistmoor {

// $XDG_RUNTIME_DIR/wistmoor-auth/callback, creating the owner-only directory.
Result<std::string> callbackSocketPath();

class CallbackServer final : public QObject {
  Q_OBJECT

 public:
  // Returns whether the URL was taken (a sign-in was waiting for it).
  using Handler = std::function<bool(const std::string& url)>;

  static constexpr std::size_t kMaxPeers = 16;

  explicit CallbackServer(Handler handler, QObject* parent = nullptr);
  ~CallbackServer() override;

  // Fails when another instance already runs (holds the lock).
  Status listen();
  std::string path() const { return path_; }
  std::size_t openPeers() const { return peers_.size(); }

 private:
  struct Peer {
    QLocalSocket* socket;
    QByteArray received;
  };

  void accept();
  // Reads what the peer sent, up to one line; answers once the line is
  // whole or can no longer be. True when it answered.
  bool serve(Peer& peer);
  void drop(QLocalSocket* socket);

  Handler handler_;
  QLocalServer server_;
  std::string path_;
  int lockFd_ = -1;
  std::list<Peer> peers_;  // oldest first
};

// Sends the URL to the running instance and waits for its answer.
Status sendCallbackToRunningInstance(const std::string& url,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace wistmoor
