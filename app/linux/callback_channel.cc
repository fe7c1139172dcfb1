/*
 * Holds both ends of a local socket that passes one sign-in URL between two processes of the same
 * user. The sender connects, writes a line and blocks for the answer; the server works from Qt
 * signals, checks the peer, waits for a whole line, asks the handler and replies. Both ends get
 * the path from callbackSocketPath, which also creates and checks the directory, so they agree on
 * the place.
 */
#include "app/linux/callback_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/core/callback_url.h"

namespace wistmoor {

namespace {

constexpr qint64 kMaxLine = 8193;  // an 8 KiB URL and its line feed
constexpr int kPeerTimeoutMs = 5000;

// The kernel reports the peer's user id, so the peer cannot choose what is read here. If the query
// fails, the peer counts as a stranger.
bool peerIsThisUser(qintptr fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

Result<std::string> callbackSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return Error{"XDG_RUNTIME_DIR is not set"};
  std::string dir = std::string(runtime) + "/wistmoor-auth";
  // A directory from an earlier run is accepted here, but mkdir leaves its mode and owner as they
  // were; hence the checks that follow.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error{"create " + dir + ": " + std::strerror(errno)};
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in the directory's place fails the
  // S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return Error{"stat " + dir + ": " + std::strerror(errno)};
  // The mask 077 covers the rights of group and others: 0700 leaves 0 and passes, 0750 leaves 050
  // and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Error{dir + " is not a directory that only this user can reach"};
  return dir + "/callback";
}

CallbackServer::CallbackServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
  // Has to be set before listen(), since the option takes effect when the socket is created.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &CallbackServer::accept);
}

Status CallbackServer::listen() {
  auto path = callbackSocketPath();
  if (!path.ok()) return path.error();
  path_ = path.value();
  QString name = QString::fromStdString(path_);
  {
    // The probe must come before removeServer, which would otherwise take the socket file from an
    // instance that is still answering. The inner scope closes the probe before that step.
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(1000)) return Error{"WistmoorAuth is already running"};
  }
  // Nobody answers: whatever file is there was left by an instance that ended.
  QLocalServer::removeServer(name);
  if (!server_.listen(name)) return Error{"listen on " + path_ + ": " + server_.errorString().toStdString()};
  return {};
}

void CallbackServer::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    // Connected before the peer check, so that an aborted stranger is freed as well. Deletion is
    // deferred because the signal comes from the socket itself.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(socket->socketDescriptor())) {
      socket->abort();
      continue;
    }
    // Limits the whole exchange, counted from the accept, not from the last byte. With the socket
    // as context, the timer's call is dropped once the socket is gone.
    QTimer::singleShot(kPeerTimeoutMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // A URL may arrive in pieces, so a part without a line feed just waits for the next
      // readyRead, until 8193 bytes are buffered and no allowed line can come of them.
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() >= kMaxLine) {
          socket->write("rejected\n");
          socket->disconnectFromServer();
        }
        return;
      }
      QByteArray line = socket->readLine(kMaxLine + 1);
      // A line cut at the limit has no line feed: refuse it rather than take
      // a shortened URL.
      bool complete = line.endsWith('\n');
      // Takes off the line feed. On a cut line it removes a byte of the URL, but complete is
      // already false then and the URL is not used.
      line.chop(1);
      std::string url = line.toStdString();
      // The order matters: the handler sees only a whole, well-formed URL, and its own false also
      // becomes "rejected".
      bool taken = complete && isWellFormedCallbackUrl(url) && handler_(url);
      socket->write(taken ? "accepted\n" : "rejected\n");
      // Closes only after the pending answer is written; abort() would discard it.
      socket->disconnectFromServer();
    });
  }
}

// The timeout applies to each wait, not to the sum: with 5 seconds, connecting, writing and each
// wait for answer bytes may take up to 5 seconds apiece.
Status sendCallbackToRunningInstance(const std::string& url, std::chrono::milliseconds timeout) {
  // One line on the wire: a URL with a line end in it would arrive cut.
  if (url.find_first_of("\r\n") != std::string::npos) return Error{"the URL contains a line end"};
  auto path = callbackSocketPath();
  if (!path.ok()) return path.error();
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path.value()));
  int ms = static_cast<int>(timeout.count());
  if (!socket.waitForConnected(ms)) return Error{"WistmoorAuth is not running"};
  socket.write(QByteArray::fromStdString(url) + '\n');
  if (!socket.waitForBytesWritten(ms)) return Error{"the running WistmoorAuth did not take the URL"};
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(ms)) return Error{"the running WistmoorAuth did not answer"};
  }
  QByteArray answer = socket.readLine().trimmed();
  if (answer != "accepted") return Error{"the running WistmoorAuth refused the URL (no sign-in waiting for it, or not a sign-in callback)"};
  return {};
}

}  // namespace wistmoor
