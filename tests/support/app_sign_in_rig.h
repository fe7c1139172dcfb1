// The whole sign-in core wired together for unit tests: a scripted token
// endpoint and push endpoint on a real HTTP server on 127.0.0.1, the
// in-memory store, a recording browser, and the manual clock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/signin/browser_auth_session.h"
#include "app/core/settings/info_dictionary.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/shared/notification_center.h"
#include "app/core/signin/oauth_manager.h"
#include "app/core/push/push_manager.h"
#include "tests/support/app_manual_event_loop.h"
#include "tests/support/app_memory_secret_store.h"
#include "tests/support/app_recorders.h"
#include "tests/support/scripted_server.h"

namespace wistmoor::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string authorization;
  bool hasAuthorization = false;
  std::string body;
};

// The provider's token endpoint (under /realms/wistmoor) and the server's
// push-token endpoint on one scripted server.
class ScriptedRemote {
 public:
  ScriptedRemote();

  std::string issuer() const { return server_.url("/realms/wistmoor"); }
  std::string baseUrl() const { return server_.url(); }

  // The token endpoint's next replies.
  void replyToToken(int status, std::string body, std::string contentType = "application/json");
  void replyToPush(int status);
  // Runs in the push handler before it replies, e.g. to hold the reply.
  std::function<void()> beforePushReply;
  // Runs in the token handler with the request's form body before the reply
  // is chosen, e.g. to hold a renewal while the test changes the reply.
  std::function<void(const std::string& body)> beforeTokenReply;

  std::vector<SeenRequest> tokenRequests();
  std::vector<SeenRequest> pushRequests();

 private:
  ScriptedServer server_;
  std::mutex mutex_;
  int tokenStatus_ = 200;
  std::string tokenBody_ = "{}";
  std::string tokenContentType_ = "application/json";
  int pushStatus_ = 200;
  std::vector<SeenRequest> token_, push_;
};

class SignInRig {
 public:
  // The issuer and server base URL default to the scripted remote.
  explicit SignInRig(std::optional<std::string> issuer = std::nullopt,
                     std::optional<std::string> serverUrl = std::nullopt, JobLedger* ledger = nullptr);
  ~SignInRig();

  // login(), then the browser's redirect with this callback URL, in which
  // "{state}" stands for the state the sign-in sent.
  void signIn(const std::string& callbackUrl = "wistmoor-auth://callback?state={state}&code=the-code");
  // The code_challenge and the state of the last authorization URL opened.
  std::string lastChallenge() const;
  std::string lastState() const;
  // The callback URL with this query, "{state}" replaced by lastState().
  std::string callback(const std::string& query) const;

  ScriptedRemote remote;
  ManualEventLoop loop;
  std::filesystem::path infoPath;
  InfoDictionary info;
  MemorySecretStore store;
  KeychainHelper keychain{store, "/nonexistent/wistmoor-proxy"};
  RecordingBrowser browser;
  BrowserAuthSession session{browser, loop};
  RecordingNotifier notifier{loop};
  NotificationCenter center;
  FeedingRegistrar registrar;
  RecordingLog log;
  std::shared_ptr<PushManager> push;
  std::shared_ptr<OAuthManager> oauth;

  // One entry per "WistmoorAuthStateChanged": whether it came on the main
  // thread.
  std::vector<bool> stateChanges() const;

 private:
  mutable std::mutex mutex_;
  std::vector<bool> stateChanges_;
};

}  // namespace wistmoor::test
