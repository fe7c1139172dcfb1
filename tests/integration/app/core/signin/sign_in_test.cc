// A whole sign-in as a user meets it, against the dev stack's OpenID Connect
// provider and MCP server: login() opens the browser (here the dev stack's
// scripted browser), which signs the demo user in and starts
// "WistmoorAuth <callback URL>" like the desktop's scheme handler would; the
// running instance (this test, with the program's Qt layers) takes the URL,
// exchanges the code, stores both tokens in the session keyring and
// registers the push token. Then a renewal, then sign-out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/signin/browser_auth_session.h"
#include "app/core/settings/info_dictionary.h"
#include "app/core/credentials/jwt_helper.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/shared/notification_center.h"
#include "app/core/signin/oauth_manager.h"
#include "app/core/push/push_manager.h"
#include "app/linux/desktop/callback_channel.h"
#include "app/linux/keyring/libsecret_store.h"
#include "app/linux/desktop/qt_event_loop.h"
#include "tests/support/app_recorders.h"
#include "tests/support/child_process.h"
#include "tests/support/devstack.h"
#include "tests/support/keyring_items.h"
#include "tests/support/qt_wait.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;

const std::string kService = "com.zornik.wistmoor-auth";

using wistmoor::test::spinUntil;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The dev stack's scripted sign-in in place of the user's browser, then the
// program started with the redirect, as the scheme handler would start it.
class ScriptedBrowser final : public Browser {
 public:
  ~ScriptedBrowser() override {
    for (auto& t : threads_) t.join();
  }

  bool openUrl(const std::string& url) override {
    threads_.emplace_back([this, url] {
      // Callbacks that some other page or program opens first, each through
      // the scheme handler as the real one comes.
      for (const std::string& hostile : hostileFirst) {
        auto handoff = test::runCommand({env("WISTMOOR_BIN_DIR") + "/WistmoorAuth", hostile});
        std::lock_guard lock(mutex);
        hostileStatuses.push_back(handoff.status);
      }
      auto signIn = test::runCommand({"node", env("WISTMOOR_SOURCE_DIR") + "/devstack/signin.mjs", url});
      std::string location = signIn.out.substr(0, signIn.out.find('\n'));
      auto handoff = test::runCommand({env("WISTMOOR_BIN_DIR") + "/WistmoorAuth", location});
      std::lock_guard lock(mutex);
      callbackUrl = location;
      report = signIn.err + handoff.err;
      handoffStatus = handoff.status;
      finished = true;
    });
    return true;
  }

  std::vector<std::string> hostileFirst;
  std::mutex mutex;
  std::vector<int> hostileStatuses;
  std::string callbackUrl, report;
  int handoffStatus = -1;
  std::atomic<bool> finished{false};

 private:
  std::vector<std::thread> threads_;
};

class SignInWithDevStack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("DBUS_SESSION_BUS_ADDRESS").empty() || env("XDG_RUNTIME_DIR").empty())
      GTEST_SKIP() << "needs the private session of scripts/session.sh";
    ASSERT_TRUE(std::filesystem::exists(env("WISTMOOR_SOURCE_DIR") + "/devstack/node_modules"))
        << "the dev stack is not installed: run devstack/install.sh";

    dir_ = std::filesystem::temp_directory_path() / ("app-sign-in-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // A runtime directory of its own, so the callback socket never meets
    // another test's.
    std::filesystem::create_directory(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    savedRuntimeDir_ = env("XDG_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);

    stack_ = std::make_unique<test::DevStack>(stackOptions());
    ASSERT_TRUE(stack_->ready()) << stack_->failure();
    ::setenv("WISTMOOR_AUTH_INFO", stack_->appInfoFile().c_str(), 1);
  }

  void TearDown() override {
    stack_.reset();
    if (!savedRuntimeDir_.empty()) ::setenv("XDG_RUNTIME_DIR", savedRuntimeDir_.c_str(), 1);
    ::unsetenv("WISTMOOR_AUTH_INFO");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  virtual std::vector<std::string> stackOptions() const { return {}; }
  test::DevStack& stack() { return *stack_; }

  // The push tokens the server has recorded, through its loopback-only view.
  nlohmann::json pushRegistrations() {
    auto [status, body] = stack_->get("/test/push-tokens");
    if (status == 0) return nullptr;
    return nlohmann::json::parse(body, nullptr, false);
  }

 private:
  std::filesystem::path dir_;
  std::string savedRuntimeDir_;
  std::unique_ptr<test::DevStack> stack_;
};

// The Qt application that a test's SignInApp runs in: one per test.
std::unique_ptr<QCoreApplication> qtApplication() {
  static int argc = 1;
  static char name[] = "app_sign_in_tests";
  static char* argv[] = {name, nullptr};
  return std::make_unique<QCoreApplication>(argc, argv);
}

// The program's sign-in parts, wired as main() wires them, with the
// scripted browser and the callback socket.
struct SignInApp {
  SignInApp() {
    for (const char* key : {"access_token", "refresh_token", "push_token"}) keychain.deleteItem(key);
    registrar.deviceToken = std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    center.addObserver(std::string(kAuthStateChanged), [this] {
      std::lock_guard lock(mutex);
      stateChanges.push_back(loop.isMainThread());
    });
  }
  ~SignInApp() {
    for (const char* key : {"access_token", "refresh_token", "push_token"}) keychain.deleteItem(key);
  }

  std::vector<bool> changes() {
    std::lock_guard lock(mutex);
    return stateChanges;
  }
  // Blocking renewal on a background task, as a timer tick runs it; the
  // main loop spins meanwhile.
  bool renew() {
    std::atomic<bool> renewed{false};
    loop.runInBackground([&] {
      oauth->refreshAccessToken();
      renewed = true;
    });
    return spinUntil([&] { return renewed.load(); });
  }

  QtEventLoop loop;
  LibsecretStore secrets;
  KeychainHelper keychain{secrets};
  InfoDictionary info;
  test::RecordingLog log;
  NotificationCenter center;
  test::RecordingNotifier notifier{loop};
  test::FeedingRegistrar registrar;
  ScriptedBrowser browser;
  BrowserAuthSession authSession{browser, loop};
  std::shared_ptr<PushManager> push = PushManager::create({keychain, info, loop, notifier, registrar, log});
  std::shared_ptr<OAuthManager> oauth =
      OAuthManager::create({keychain, info, loop, authSession, notifier, center, push, log});
  std::mutex mutex;
  std::vector<bool> stateChanges;
  CallbackServer callbacks{[this](const std::string& url) { return authSession.deliverCallback(url); }};
};

TEST_F(SignInWithDevStack, SignInRenewalAndSignOut) {
  auto qt = qtApplication();

  SignInApp app;
  ASSERT_TRUE(app.callbacks.listen().ok());

  // Launch: the device token arrives while nobody is signed in.
  app.push->requestPermission();
  ASSERT_TRUE(spinUntil([&] { return app.keychain.pushToken().has_value(); }));
  EXPECT_EQ(app.keychain.pushToken(), "deadbeef0001");

  // Sign-in.
  app.oauth->login();
  ASSERT_TRUE(spinUntil([&] { return !app.changes().empty(); })) << app.browser.report;
  ASSERT_TRUE(spinUntil([&] { return app.browser.finished.load(); }));
  EXPECT_EQ(app.browser.handoffStatus, 0) << app.browser.report;
  EXPECT_EQ(app.browser.callbackUrl.rfind("wistmoor-auth://callback?", 0), 0u) << app.browser.callbackUrl;
  EXPECT_EQ(app.changes(), std::vector<bool>{true});

  auto access = test::lookupSecret(kService, kService + ".access_token");
  auto refresh = test::lookupSecret(kService, kService + ".refresh_token");
  ASSERT_TRUE(access && !access->empty());
  ASSERT_TRUE(refresh && !refresh->empty());
  EXPECT_EQ(JWTHelper::displayName(app.keychain), "demo@wistmoor.example");
  EXPECT_FALSE(JWTHelper::isTokenExpired(app.keychain));
  EXPECT_TRUE(app.oauth->hasRefreshTimer());
  ASSERT_EQ(app.notifier.added.size(), 1u);
  EXPECT_EQ(app.notifier.added[0].identifier, "login-success");
  EXPECT_EQ(app.notifier.addedOnMain, std::vector<bool>{true});
  ASSERT_TRUE(spinUntil([&] { return app.log.lines().size() >= 2; }));
  EXPECT_EQ(app.log.lines(), (std::vector<std::string>{"[Push] device token 已同步至 server",
                                                       "[OAuth] 登入成功，token 已存入 Keychain"}));

  nlohmann::json registered = pushRegistrations();
  ASSERT_TRUE(registered.is_array()) << registered.dump();
  ASSERT_EQ(registered.size(), 1u) << registered.dump();
  EXPECT_EQ(registered[0]["token"], "deadbeef0001");
  EXPECT_EQ(registered[0]["platform"], "macos");
  EXPECT_EQ(registered[0]["sub"], "6a1f3c2e-8d47-4b8e-9f0a-2c5d7e9b1a34");

  // Renewal, as a timer tick runs it.
  ASSERT_TRUE(app.renew());
  auto renewedAccess = app.keychain.accessToken();
  ASSERT_TRUE(renewedAccess);
  EXPECT_NE(*renewedAccess, *access);
  EXPECT_TRUE(app.keychain.refreshToken().has_value());
  EXPECT_EQ(app.changes().size(), 1u);  // a renewal posts nothing

  // Sign-out.
  app.oauth->logout();
  ASSERT_TRUE(spinUntil([&] { return app.changes().size() == 2 && !app.keychain.pushToken(); }));
  EXPECT_EQ(app.changes(), (std::vector<bool>{true, true}));
  EXPECT_EQ(test::lookupSecret(kService, kService + ".access_token"), std::nullopt);
  EXPECT_EQ(test::lookupSecret(kService, kService + ".refresh_token"), std::nullopt);
  EXPECT_FALSE(app.oauth->hasRefreshTimer());
  registered = pushRegistrations();
  ASSERT_TRUE(registered.is_array());
  EXPECT_TRUE(registered.empty()) << registered.dump();
}

// Any page or program can open a "wistmoor-auth:" URL while a sign-in
// waits. Those without the sign-in's state (a code of the attacker's, a bare
// error) are refused by the running instance and change nothing: no code
// goes to the provider, the sign-in keeps waiting, and the genuine callback
// that follows signs the user in.
TEST_F(SignInWithDevStack, CallbacksOpenedByOthersNeitherCancelNorHijackTheSignIn) {
  auto qt = qtApplication();

  SignInApp app;
  ASSERT_TRUE(app.callbacks.listen().ok());
  app.browser.hostileFirst = {"wistmoor-auth://callback?code=ATTACKER&state=whatever",
                              "wistmoor-auth://callback?error=access_denied"};
  app.oauth->login();
  ASSERT_TRUE(spinUntil([&] { return !app.changes().empty(); })) << app.browser.report;
  ASSERT_TRUE(spinUntil([&] { return app.browser.finished.load(); }));
  {
    std::lock_guard lock(app.browser.mutex);
    EXPECT_EQ(app.browser.hostileStatuses, (std::vector<int>{1, 1}));
  }
  EXPECT_EQ(app.browser.handoffStatus, 0) << app.browser.report;
  // The provider echoed the state the sign-in sent.
  EXPECT_NE(app.browser.callbackUrl.find("state="), std::string::npos) << app.browser.callbackUrl;
  EXPECT_EQ(app.changes(), std::vector<bool>{true});
  EXPECT_TRUE(app.keychain.accessToken().has_value());
  // One line per refused callback; no failed exchange (the attacker's code
  // never reached the token endpoint).
  auto oauthLines = [&] {
    std::vector<std::string> lines;
    for (const auto& line : app.log.lines())
      if (line.rfind("[OAuth]", 0) == 0) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(spinUntil([&] { return oauthLines().size() >= 3; }));
  EXPECT_EQ(oauthLines(),
            (std::vector<std::string>{
                "[OAuth] callback ignored: its state does not match the pending sign-in",
                "[OAuth] callback ignored: its state does not match the pending sign-in (error=access_denied)",
                "[OAuth] 登入成功，token 已存入 Keychain"}));
}

// A provider that rotates refresh tokens and answers slowly.
class SignInWithRotatingProvider : public SignInWithDevStack {
 protected:
  std::vector<std::string> stackOptions() const override { return {"--rotate-refresh-tokens"}; }
};

// A renewal of the first sign-in is still waiting for the provider when the
// user signs in again (another account, as far as the app can tell: a new
// grant). When the old renewal's answer arrives it is dropped: the new
// sign-in's tokens stay, and its refresh token still renews.
TEST_F(SignInWithRotatingProvider, ARenewalStartedBeforeANewSignInStoresNothingOverIt) {
  auto qt = qtApplication();

  SignInApp app;
  ASSERT_TRUE(app.callbacks.listen().ok());
  app.oauth->login();
  ASSERT_TRUE(spinUntil([&] { return app.changes().size() == 1; })) << app.browser.report;
  const auto firstAccess = app.keychain.accessToken();
  ASSERT_TRUE(firstAccess);

  ASSERT_TRUE(stack().setTokenDelay(15000ms));  // longer than a sign-in on a busy machine
  std::atomic<bool> renewed{false};
  app.loop.runInBackground([&] {
    app.oauth->refreshAccessToken();
    renewed = true;
  });
  test::spinFor(500ms);  // the renewal is at the provider
  ASSERT_TRUE(stack().setTokenDelay(0ms));
  app.oauth->login();
  ASSERT_TRUE(spinUntil([&] { return app.changes().size() == 2; })) << app.browser.report;
  const auto access = app.keychain.accessToken();
  const auto refresh = app.keychain.refreshToken();
  ASSERT_TRUE(access && refresh);
  EXPECT_NE(access, firstAccess);
  EXPECT_FALSE(renewed.load()) << "the renewal ended before the second sign-in: the provider was not slow";

  ASSERT_TRUE(spinUntil([&] { return renewed.load(); }));
  test::spinFor(500ms);
  EXPECT_EQ(app.keychain.accessToken(), access);
  EXPECT_EQ(app.keychain.refreshToken(), refresh);
  EXPECT_EQ(app.changes().size(), 2u);
  EXPECT_TRUE(app.oauth->hasRefreshTimer());

  ASSERT_TRUE(app.renew());
  EXPECT_TRUE(app.keychain.accessToken().has_value());
  EXPECT_NE(app.keychain.accessToken(), access);
  EXPECT_NE(app.keychain.refreshToken(), refresh);
}

}  // namespace
}  // namespace wistmoor
