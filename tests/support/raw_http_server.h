// An HTTP server on 127.0.0.1 that keeps each request's bytes exactly as
// they arrived (header order and case included) and answers every request
// with the same canned reply (or with canned replies in turn).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wistmoor::test {

class RawHttpServer {
 public:
  // `reply` is written as it is, e.g. "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}".
  explicit RawHttpServer(std::string reply);
  // The n-th request gets the n-th reply, and the last one after that.
  explicit RawHttpServer(std::vector<std::string> replies);
  ~RawHttpServer();

  std::string url(const std::string& path = "") const;
  // The header lines of each request with this method, in order.
  std::vector<std::vector<std::string>> headerLines(const std::string& method = "POST");

 private:
  void serve();

  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  struct Request {
    std::string requestLine;
    std::vector<std::string> headerLines;
  };
  std::vector<Request> requests_;
};

}  // namespace wistmoor::test
