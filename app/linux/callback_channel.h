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
// Wire format: the URL and a line feed; the answer "accepted" or "rejected"
// and a line feed.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <chrono>
#include <functional>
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

  explicit CallbackServer(Handler handler, QObject* parent = nullptr);

  // Fails when another instance already answers on the socket.
  Status listen();
  std::string path() const { return path_; }

 private:
  void accept();

  Handler handler_;
  QLocalServer server_;
  std::string path_;
};

// Sends the URL to the running instance and waits for its answer.
Status sendCallbackToRunningInstance(const std::string& url,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace wistmoor
