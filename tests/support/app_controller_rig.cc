/*
 * Answers MCP and stats requests from a script and builds the status controller for a test. HTTP
 * handlers run on the server's threads while the test queues replies and reads the record from its
 * own, so script and record share one mutex. Each handler records the request first and picks its
 * reply under the lock. The rig puts the controller on the sign-in rig's manual loop, so its work
 * finishes when the test settles that loop.
 */
#include "tests/support/app_controller_rig.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.h"

namespace wistmoor::test {

// The expiry is in whole seconds since the epoch, so a validFor of -60 s gives a token that ran
// out a minute ago. The signature part is plain text and fails any real check.
std::string makeAccessToken(const std::string& email, std::chrono::seconds validFor) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + validFor).time_since_epoch());
  nlohmann::json claims = {{"email", email}, {"sub", "user-1"}, {"exp", exp.count()}};
  return encodeBase64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + encodeBase64Url(claims.dump()) + ".signature";
}

ScriptedMcpServer::ScriptedMcpServer() {
  // The pattern takes one or more leading slashes, so a base URL that ends in a slash still
  // reaches this handler as //mcp.
  server_.http().Post(R"(/+mcp)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      // A taken reply stays in last_ and serves again once the queue is empty: queueing A and B
      // answers four posts with A, B, B, B.
      if (!replies_.empty()) {
        last_ = replies_.front();
        replies_.pop_front();
      }
      reply = last_;
    }
    // Sleeping after the lock is released lets other requests be recorded and the test queue more
    // replies meanwhile.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.contentType);
  });
  server_.http().Delete(R"(/+mcp)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Called without the mutex, so the hook may itself call deleteRequests(), which already lists
    // this request. A status set from the hook still applies to this reply.
    if (beforeDeleteReply) beforeDeleteReply();
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      res.status = deleteStatus_;
      delay = deleteDelay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  });
  server_.http().Get(R"(/+api/stats)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    res.status = statsStatus_;
    res.set_content(statsBody_, "application/json");
  });
}

void ScriptedMcpServer::record(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  requests_.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
}

void ScriptedMcpServer::queue(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void ScriptedMcpServer::replyToStats(int status, std::string body) {
  std::lock_guard lock(mutex_);
  statsStatus_ = status;
  statsBody_ = std::move(body);
}

namespace {
std::vector<RecordedRequest> only(std::vector<RecordedRequest> all, const std::string& method, const std::string& tail) {
  // Works on its own copy, so the full record stays whole and arrival order is kept. Matching the
  // tail also accepts paths with doubled slashes.
  std::erase_if(all, [&](const RecordedRequest& r) { return r.method != method || !r.path.ends_with(tail); });
  return all;
}
}  // namespace

std::vector<RecordedRequest> ScriptedMcpServer::mcpRequests() {
  std::lock_guard lock(mutex_);
  return only(requests_, "POST", "/mcp");
}
void ScriptedMcpServer::holdDelete(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  deleteDelay_ = delay;
}
void ScriptedMcpServer::replyToDelete(int status) {
  std::lock_guard lock(mutex_);
  deleteStatus_ = status;
}
std::vector<RecordedRequest> ScriptedMcpServer::deleteRequests() {
  std::lock_guard lock(mutex_);
  return only(requests_, "DELETE", "/mcp");
}
std::vector<RecordedRequest> ScriptedMcpServer::statsRequests() {
  std::lock_guard lock(mutex_);
  return only(requests_, "GET", "/api/stats");
}

// The absent issuer makes the sign-in rig use its own scripted remote for tokens, while serverUrl
// replaces that remote's address for MCP.
ControllerRig::ControllerRig(const std::string& serverUrl, JobLedger* ledger)
    : rig(std::nullopt, serverUrl, ledger), ledger(ledger) {}

ControllerRig::~ControllerRig() {
  // Settling first lets started tasks and posted steps finish while the controller and all it was
  // given still exist.
  loop().settle();
  controller.reset();
}

void ControllerRig::create(StatusBarController::Timeouts timeouts, bool settle) {
  controller = StatusBarController::create(
      {rig.keychain, rig.info, rig.loop, rig.center, rig.oauth, item, healthLog, timeouts, ledger});
  // Without settling, posted steps stay queued until the test runs the loop, though background
  // threads may already be running unless deferBackground is set.
  if (settle) loop().settle();
}

void ControllerRig::signInAs(const std::string& email) { rig.keychain.setAccessToken(makeAccessToken(email)); }

}  // namespace wistmoor::test
