/*
 * Starts the Node dev stack as a child process and gives tests HTTP access to it. The constructor
 * waits for the port file the child writes and parses it into description, from which the request
 * methods take their base URLs. Those methods therefore need ready() to hold first: value() throws
 * on JSON that is not an object.
 */
#include "tests/support/devstack.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/http_client.h"

namespace wistmoor::test {

namespace {

std::string sourceDir() {
  const char* dir = std::getenv("WISTMOOR_SOURCE_DIR");
  return dir ? dir : ".";
}

// Without a reply the client's error message takes the place of the body, so a test that prints
// the pair shows the reason.
std::pair<long, std::string> exchange(const HttpRequest& request) {
  HttpClient http;
  auto reply = http.send(request);
  if (reply.ok()) return {reply.value().status, reply.value().body};
  return {0, reply.error().message};
}

}  // namespace

DevStack::DevStack(const std::vector<std::string>& options) {
  static std::atomic<int> counter{0};
  // The pid separates test programs running at once and the counter separates stacks within one
  // program, e.g. names ending in "-4711-0" and then "-4711-1".
  dir_ = std::filesystem::temp_directory_path() /
         ("wistmoor-devstack-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  appInfo_ = dir_ / "info.json";
  std::vector<std::string> argv{"node", sourceDir() + "/devstack/start.mjs", "--quiet", "--port-file",
                                (dir_ / "stack.json").string(), "--app-info-file", appInfo_.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  process_ = std::make_unique<ChildProcess>(argv);

  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(dir_ / "stack.json") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::ifstream in(dir_ / "stack.json");
  // With exceptions off, text that does not parse gives a discarded value. That, like the null
  // left when the file never appeared, makes ready() false.
  if (in) description = nlohmann::json::parse(in, nullptr, false);
}

DevStack::~DevStack() {
  // Must come before the removal: left to member destruction, the process object would outlive the
  // directory that holds the stack's files.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string DevStack::failure() { return process_ ? process_->stderrText() : std::string(); }

bool DevStack::signInToKeyring() {
  auto result = runCommand({"node", sourceDir() + "/devstack/keyring-login.mjs", "--port-file",
                            (dir_ / "stack.json").string()});
  return result.status == 0;
}

std::pair<long, std::string> DevStack::get(const std::string& path) {
  HttpRequest request;
  request.url = mcpBaseUrl() + path;
  request.idleTimeout = std::chrono::seconds(10);
  return exchange(request);
}

std::pair<long, std::string> DevStack::postJson(const std::string& path, const nlohmann::json& body) {
  const std::string text = body.dump();
  HttpRequest request;
  request.method = "POST";
  request.url = mcpBaseUrl() + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = text;
  request.idleTimeout = std::chrono::seconds(10);
  return exchange(request);
}

// Goes to the issuer, not to the MCP server as postJson() does. A delay of 1500 ms is sent as
// {"ms":1500}, and only status 200 counts as accepted.
bool DevStack::setTokenDelay(std::chrono::milliseconds delay) {
  const std::string text = nlohmann::json{{"ms", delay.count()}}.dump();
  HttpRequest request;
  request.method = "POST";
  request.url = description.value("issuer", "") + "/test/token-delay";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = text;
  request.idleTimeout = std::chrono::seconds(10);
  return exchange(request).first == 200;
}

}  // namespace wistmoor::test
