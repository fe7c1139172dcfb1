// A TCP listener on this machine's own address outside 127.0.0.0/8, which
// accepts nothing by itself: a test asks whether a connection came, and may
// answer one. It shows at the socket level whether a program connected to a
// host that is not loopback.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace wistmoor::test {

class LanListener {
 public:
  // This machine's first IPv4 address outside 127.0.0.0/8, if it has one.
  static std::optional<std::string> address();

  // Listens on every address; usable only when address() found one.
  LanListener();
  ~LanListener();
  LanListener(const LanListener&) = delete;
  LanListener& operator=(const LanListener&) = delete;

  // "http://ADDRESS:PORT" + path.
  std::string url(const std::string& path = "") const;

  // Whether a connection has arrived (the kernel completes it whether or
  // not it is accepted), waiting up to `wait` for one. With zero it only
  // looks.
  bool connectionArrived(std::chrono::milliseconds wait);

  // Accepts one connection within `wait`, reads its request head and
  // writes `reply`, then closes it. False when none came.
  bool answerOne(const std::string& reply, std::chrono::milliseconds wait);

 private:
  int listener_ = -1;
  int port_ = 0;
};

}  // namespace wistmoor::test
