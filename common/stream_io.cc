#include "common/stream_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wistmoor {
namespace {

// Waits until the descriptor is ready for `events`; false on a poll failure.
bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r > 0) return true;  // ready, or an error the next call reports
    if (r < 0 && errno != EINTR) return false;
  }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Moves every byte of the parts with `move` (writev or vmsplice), waiting
// while the descriptor is full.
template <class Move>
bool moveAll(int fd, iovec* parts, int count, Move move) {
  while (count > 0 && parts->iov_len == 0) {
    ++parts;
    --count;
  }
  while (count > 0) {
    ssize_t n = move(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && waitFor(fd, POLLOUT)) continue;
      return false;
    }
    while (count > 0 && static_cast<size_t>(n) >= parts->iov_len) {
      n -= static_cast<ssize_t>(parts->iov_len);
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + n;
      parts->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// vmsplice on a descriptor open only for reading would fill the parts from
// the pipe instead, and on anything else but a pipe it fails.
bool isWritablePipe(int fd) {
  struct stat info {};
  const int flags = fcntl(fd, F_GETFL);
  return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

bool writeAll(int fd, iovec* parts, int count) {
  return moveAll(fd, parts, count, [](int to, const iovec* from, int n) { return ::writev(to, from, n); });
}

bool lendAll(int fd, iovec* parts, int count) {
  if (!isWritablePipe(fd)) return writeAll(fd, parts, count);
  return moveAll(fd, parts, count, [](int to, const iovec* from, int n) {
    return ::vmsplice(to, from, static_cast<unsigned long>(n), 0);
  });
}

bool writeAll(int fd, std::string_view bytes) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return writeAll(fd, &part, 1);
}

ssize_t readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (wouldBlock(errno) && waitFor(fd, POLLIN)) continue;
    return n;
  }
}

}  // namespace wistmoor
