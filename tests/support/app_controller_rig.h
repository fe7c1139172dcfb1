// The status controller wired for unit tests: the sign-in rig's keychain,
// manual clock and scripted token endpoint, a recording tray item and
// health log, and MCP_SERVER_URL pointing wherever the test says (usually a
// scripted server's base URL).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "app/core/status/status_bar_controller.h"
#include "tests/support/app_sign_in_rig.h"
#include "tests/support/scripted_server.h"

namespace wistmoor::test {

// An unsigned token with these claims, as the provider's would read.
std::string makeAccessToken(const std::string& email, std::chrono::seconds validFor = std::chrono::hours(1));

// The remote server's /mcp and /api/stats on a scripted server: each POST to
// /mcp takes the next queued reply (the last one repeats), a DELETE of /mcp
// gets one status (405, as a server that lets no client end a session,
// unless told otherwise), every request is recorded.
struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(int status, std::string body, std::string contentType = "application/json",
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers)),
        delay(delay) {}

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // silence before the reply
};

class ScriptedMcpServer {
 public:
  ScriptedMcpServer();
  std::string baseUrl() const { return server_.url(); }
  void queue(ScriptedReply reply);
  void replyToStats(int status, std::string body);
  void replyToDelete(int status);
  // Runs in the DELETE handler before it replies, e.g. to hold the reply.
  std::function<void()> beforeDeleteReply;
  void holdDelete(std::chrono::milliseconds delay);
  // As they arrived, before their replies.
  std::vector<RecordedRequest> mcpRequests();
  std::vector<RecordedRequest> deleteRequests();
  std::vector<RecordedRequest> statsRequests();

 private:
  void record(const httplib::Request& req);

  ScriptedServer server_;
  std::mutex mutex_;
  std::deque<ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
  ScriptedReply last_{202, ""};
  int deleteStatus_ = 405;
  std::chrono::milliseconds deleteDelay_{0};
  int statsStatus_ = 404;
  std::string statsBody_ = "not found";
};

class ControllerRig {
 public:
  // With a ledger, the sign-in and the controller note their runs in it.
  explicit ControllerRig(const std::string& serverUrl, JobLedger* ledger = nullptr);
  ~ControllerRig();

  // Constructs the controller (which checks and fetches at once) and, unless
  // told not to, lets everything it started finish.
  void create(StatusBarController::Timeouts timeouts = {}, bool settle = true);
  void signInAs(const std::string& email);

  SignInRig rig;
  RecordingStatusItem item;
  RecordingLog healthLog;
  std::shared_ptr<StatusBarController> controller;
  JobLedger* ledger;

  ManualEventLoop& loop() { return rig.loop; }
  const MenuRows& lastMenu() const { return item.menus.back(); }
};

}  // namespace wistmoor::test
