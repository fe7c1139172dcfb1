/*
 * Runs an httplib server on its own thread from construction to destruction, and copies each
 * routed request into a list that the server's threads and the test share under one mutex.
 */
#include "tests/support/scripted_server.h"

#include <chrono>

namespace wistmoor::test {

ScriptedServer::ScriptedServer() {
  // After the handler, when the body has been read; before the reply is sent.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
  });
  // Binding before the thread starts fixes port_, so url() is usable as soon as the constructor
  // returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
  // stop() makes listen_after_bind() return; without it join() would wait forever.
  server_.stop();
  thread_.join();
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> ScriptedServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace wistmoor::test
