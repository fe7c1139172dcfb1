/*
 * Listens on a TCP port picked by the kernel and leaves connections in the queue until a test
 * looks for one or answers it. The constructor reads the port back, url() joins it to the first
 * address that is not loopback, and answerOne() builds on connectionArrived(). Everything runs in
 * the caller's thread, so the waits block the test.
 */
#include "tests/support/lan_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wistmoor::test {

std::optional<std::string> LanListener::address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    // An interface may have no address at all, so null is tested before the family.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

LanListener::LanListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 8);
  // The port was left at zero for bind to choose, so it is known only after getsockname.
  socklen_t length = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
}

LanListener::~LanListener() { ::close(listener_); }

std::string LanListener::url(const std::string& path) const {
  return "http://" + address().value_or("0.0.0.0") + ":" + std::to_string(port_) + path;
}

bool LanListener::connectionArrived(std::chrono::milliseconds wait) {
  pollfd p{listener_, POLLIN, 0};
  // Polling does not take the connection from the queue: later calls still see it until
  // answerOne() accepts it.
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN);
}

bool LanListener::answerOne(const std::string& reply, std::chrono::milliseconds wait) {
  if (!connectionArrived(wait)) return false;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  std::string head;
  char buffer[4096];
  // The blank line may be split between two reads, so the whole head is searched. `wait` starts
  // anew for each read, and a timeout, end or error only stops the reading: the reply is still
  // written.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t written = 0;
  while (written < reply.size()) {
    // A write may take only part of the reply, so the loop goes on from what was written.
    const ssize_t n = ::write(fd, reply.data() + written, reply.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace wistmoor::test
