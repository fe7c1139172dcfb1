/*
 * Answers HTTP requests on loopback with fixed replies, from a thread of its own, and keeps the
 * request line and header lines of what came in. The constructor has the port before it returns,
 * so url() can be used at once. The thread and the test share requests_ under mutex_. A request is
 * recorded before its reply is written, so a client that has its reply will find the request in
 * headerLines().
 */
#include "tests/support/raw_http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace wistmoor::test {

namespace {

std::size_t contentLength(const std::vector<std::string>& lines) {
  // 15 is the length of "Content-Length:", and strtoul skips the space after it: "content-length:
  // 42" gives 42. Without such a line the length is 0, so the request ends with its head.
  for (const auto& line : lines)
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) return std::strtoul(line.c_str() + 15, nullptr, 10);
  return 0;
}

}  // namespace

RawHttpServer::RawHttpServer(std::string reply) : RawHttpServer(std::vector<std::string>{std::move(reply)}) {}

RawHttpServer::RawHttpServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 8);
  socklen_t length = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses the listening socket from its first step.
  thread_ = std::thread([this] { serve(); });
}

// The shutdown makes the blocked accept fail, which ends serve() and lets join return. The socket
// is closed only after that, so the thread cannot use a descriptor number given to something else.
RawHttpServer::~RawHttpServer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string RawHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::vector<std::string>> RawHttpServer::headerLines(const std::string& method) {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> out;
  // The added space makes the whole method match: "PO" does not find a POST.
  for (const auto& request : requests_)
    if (request.requestLine.starts_with(method + " ")) out.push_back(request.headerLines);
  return out;
}

// One connection at a time, one request per connection (the reply closes it).
void RawHttpServer::serve() {
  for (;;) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::vector<std::string> lines;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Each wait for more data lasts at most five seconds; after that the server records and
      // answers what it has.
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      // The head is split into lines just once, when its end is first found, even if the body
      // takes more reads.
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::size_t start = data.find("\r\n") + 2;  // after the request line
        while (start < headEnd) {
          const std::size_t end = data.find("\r\n", start);
          lines.push_back(data.substr(start, end - start));
          start = end + 2;
        }
      }
      // The 4 covers the blank line's "\r\n\r\n": a head ending at 100 with a Content-Length of 20
      // is complete at 124 bytes.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLength(lines)) break;
    }
    std::size_t served;
    {
      std::lock_guard lock(mutex_);
      served = requests_.size();
      requests_.push_back({data.substr(0, data.find("\r\n")), lines});
    }
    // Replies go out in order and the last one repeats: with two, requests 0, 1 and 2 get replies
    // 0, 1 and 1. A connection that sent nothing counts too.
    std::string reply = replies_[std::min(served, replies_.size() - 1)];
    // A reply without its own Connection header gets one right after the status line, since the
    // socket is closed after one reply.
    if (reply.find("Connection:") == std::string::npos)
      reply.insert(reply.find("\r\n") + 2, "Connection: close\r\n");
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  }
}

}  // namespace wistmoor::test
