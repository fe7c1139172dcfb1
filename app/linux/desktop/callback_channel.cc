#include "app/linux/desktop/callback_channel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/core/signin/callback_line.h"
#include "app/core/signin/callback_url.h"

namespace wistmoor {

namespace {

constexpr int kPeerTimeoutMs = 5000;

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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error{"create " + dir + ": " + std::strerror(errno)};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error{"stat " + dir + ": " + std::strerror(errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Error{dir + " is not a directory that only this user can reach"};
  return dir + "/callback";
}

CallbackServer::CallbackServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &CallbackServer::accept);
}

CallbackServer::~CallbackServer() {
  server_.close();
  for (Peer& peer : peers_) {
    peer.socket->disconnect(this);
    peer.socket->abort();
    delete peer.socket;
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

Status CallbackServer::listen() {
  auto path = callbackSocketPath();
  if (!path.ok()) return path.error();
  std::string lockPath = path.value().substr(0, path.value().rfind('/')) + "/instance.lock";
  // Held until the process ends; not handed to the programs it starts (the
  // browser), which would otherwise keep the next instance out.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{"open " + lockPath + ": " + std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Error{"WistmoorAuth is already running"};
    return Error{"lock " + lockPath + ": " + std::strerror(error)};
  }
  lockFd_ = fd;
  path_ = path.value();
  QString name = QString::fromStdString(path_);
  // The lock is ours: whatever socket file is there was left by an instance
  // that ended.
  QLocalServer::removeServer(name);
  if (!server_.listen(name)) return Error{"listen on " + path_ + ": " + server_.errorString().toStdString()};
  return {};
}

void CallbackServer::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    if (!peerIsThisUser(socket->socketDescriptor())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // Room for this one: the oldest peer is answered if its line has come,
    // or else dropped. A hand-over writes its line at once, so what is
    // dropped is a peer that keeps a connection without using it.
    while (peers_.size() >= kMaxPeers) {
      Peer& oldest = peers_.front();
      if (!serve(oldest)) drop(oldest.socket);
    }
    peers_.push_back({socket, {}});
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      for (Peer& peer : peers_)
        if (peer.socket == socket) {
          serve(peer);
          return;
        }
    });
    QTimer::singleShot(kPeerTimeoutMs, socket, [this, socket] { drop(socket); });
    // Bytes that came with the connection are read at once.
    if (socket->bytesAvailable() > 0) serve(peers_.back());
  }
}

bool CallbackServer::serve(Peer& peer) {
  QLocalSocket* socket = peer.socket;
  qint64 room = static_cast<qint64>(kMaxCallbackLineBytes) - peer.received.size();
  if (room > 0) peer.received += socket->read(room);
  CallbackLine line = frameCallbackLine(std::string_view(peer.received.constData(), peer.received.size()));
  if (line.kind == CallbackLine::Kind::Incomplete) return false;
  // A line cut at the limit is refused rather than taken shortened.
  bool taken = line.kind == CallbackLine::Kind::Complete && isWellFormedCallbackUrl(line.url) && handler_(line.url);
  socket->write(taken ? "accepted\n" : "rejected\n");
  socket->flush();
  drop(socket);
  return true;
}

// Forgets the peer and closes its connection after the answer is written;
// safe to call more than once.
void CallbackServer::drop(QLocalSocket* socket) {
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->socket != socket) continue;
    peers_.erase(it);
    socket->disconnect(this);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromServer();
    if (socket->state() == QLocalSocket::UnconnectedState) socket->deleteLater();
    return;
  }
}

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
