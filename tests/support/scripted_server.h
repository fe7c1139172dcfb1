// A real HTTP server on 127.0.0.1 with handlers a test scripts, recording
// every request it receives.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wistmoor::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  // The client's port: requests that share it came over one connection.
  int remotePort = 0;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();

  httplib::Server& http() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  std::vector<RecordedRequest> requests();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace wistmoor::test
