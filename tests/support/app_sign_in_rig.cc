/*
 * Plays the token and push endpoints and carries a whole sign-in through without a real browser or
 * provider. The rig writes an info file that points the managers at the scripted remote, then
 * wires them to one manual loop. A sign-in starts with login(), takes the state from the URL the
 * browser was given, and delivers a callback carrying it. Server threads and the test share the
 * recorded requests and scripted replies under the remote's mutex.
 */
#include "tests/support/app_sign_in_rig.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/core/shared/url_encoding.h"

namespace wistmoor::test {

namespace {

// A missing header reads as an empty string, so hasAuthorization is what tells an absent
// Authorization header from an empty one.
SeenRequest seen(const httplib::Request& req) {
  SeenRequest s;
  s.method = req.method;
  s.path = req.path;
  s.contentType = req.get_header_value("Content-Type");
  s.hasAuthorization = req.has_header("Authorization");
  s.authorization = req.get_header_value("Authorization");
  s.body = req.body;
  return s;
}

std::filesystem::path writeInfo(const std::string& issuer, const std::string& serverUrl) {
  static std::atomic<int> counter{0};
  // Process id and counter keep names apart between parallel test programs and between rigs in
  // one: process 4211 writes app-sign-in-4211-0.json, then app-sign-in-4211-1.json.
  auto path = std::filesystem::temp_directory_path() /
              ("app-sign-in-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path) << nlohmann::json{{"KEYCLOAK_ISSUER", issuer}, {"MCP_SERVER_URL", serverUrl}}.dump();
  return path;
}

}  // namespace

ScriptedRemote::ScriptedRemote() {
  server_.http().Post("/realms/wistmoor/protocol/openid-connect/token",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        {
                          std::lock_guard lock(mutex_);
                          token_.push_back(seen(req));
                        }
                        // Runs between the two locks: the request is already in tokenRequests(),
                        // and a replyToToken() made here still decides this answer.
                        if (beforeTokenReply) beforeTokenReply(req.body);
                        std::lock_guard lock(mutex_);
                        res.status = tokenStatus_;
                        res.set_content(tokenBody_, tokenContentType_);
                      });
  auto pushHandler = [this](const httplib::Request& req, httplib::Response& res) {
    // Unlike the token hook, this runs before the request is recorded, so pushRequests() does not
    // show it while the hook holds it.
    if (beforePushReply) beforePushReply();
    std::lock_guard lock(mutex_);
    push_.push_back(seen(req));
    res.status = pushStatus_;
  };
  server_.http().Post("/push-token", pushHandler);
  server_.http().Delete("/push-token", pushHandler);
}

void ScriptedRemote::replyToToken(int status, std::string body, std::string contentType) {
  // Status, body and type change together, so no reply mixes old and new values.
  std::lock_guard lock(mutex_);
  tokenStatus_ = status;
  tokenBody_ = std::move(body);
  tokenContentType_ = std::move(contentType);
}

void ScriptedRemote::replyToPush(int status) {
  std::lock_guard lock(mutex_);
  pushStatus_ = status;
}

std::vector<SeenRequest> ScriptedRemote::tokenRequests() {
  std::lock_guard lock(mutex_);
  return token_;
}

std::vector<SeenRequest> ScriptedRemote::pushRequests() {
  std::lock_guard lock(mutex_);
  return push_;
}

// The remote has to be up before the info file is written, since its addresses fill in for the
// arguments left out.
SignInRig::SignInRig(std::optional<std::string> issuer, std::optional<std::string> serverUrl, JobLedger* ledger)
    : infoPath(writeInfo(issuer.value_or(remote.issuer()), serverUrl.value_or(remote.baseUrl()))),
      info(infoPath) {
  push = PushManager::create({keychain, info, loop, notifier, registrar, log});
  // Takes the push manager, so that one is created first.
  oauth = OAuthManager::create({keychain, info, loop, session, notifier, center, push, log, ledger});
  center.addObserver(std::string(kAuthStateChanged), [this] {
    std::lock_guard lock(mutex_);
    // Notes for each change whether it was announced on the main thread.
    stateChanges_.push_back(loop.isMainThread());
  });
}

SignInRig::~SignInRig() {
  // Background tasks and posted steps end before the file and the members they may use go away.
  loop.settle();
  std::filesystem::remove(infoPath);
}

namespace {

std::string withState(std::string url, const std::string& state) {
  const std::string mark = "{state}";
  // The search resumes after the inserted state, so a state that contained the mark would not be
  // replaced again. In "x={state}" with state "ab", the mark at 2 is replaced and the search goes
  // on at 4.
  for (auto at = url.find(mark); at != std::string::npos; at = url.find(mark, at + state.size()))
    url.replace(at, mark.size(), state);
  return url;
}

// Looks only at the latest URL, and the first item of that name wins. No URL, an unreadable query,
// a missing item and one without a value all give an empty string.
std::string lastItem(const std::vector<std::string>& opened, const std::string& name) {
  if (opened.empty()) return {};
  auto items = queryItems(opened.back());
  if (!items) return {};
  for (const auto& item : *items)
    if (item.name == name) return item.value.value_or("");
  return {};
}

}  // namespace

void SignInRig::signIn(const std::string& callbackUrl) {
  oauth->login();
  // The state is read only after login() has opened its URL. A callback without the mark is
  // delivered unchanged, which lets a test send a wrong state.
  session.deliverCallback(withState(callbackUrl, lastState()));
  loop.settle();
}

std::string SignInRig::lastChallenge() const { return lastItem(browser.opened, "code_challenge"); }

std::string SignInRig::lastState() const { return lastItem(browser.opened, "state"); }

// Fills in the state at once, so call it after login(). Passed as an argument to signIn(), it
// would carry the state from before that login.
std::string SignInRig::callback(const std::string& query) const {
  return withState("wistmoor-auth://callback?" + query, lastState());
}

std::vector<bool> SignInRig::stateChanges() const {
  std::lock_guard lock(mutex_);
  return stateChanges_;
}

}  // namespace wistmoor::test
