// A compressed day of the application's periodic work in a real tray: the
// heap and the open descriptors end where they were after the first hour.
#include "tests/support/tray_app.h"
#include "tests/support/tray_panel.h"

namespace wistmoor {
namespace {

using namespace test;

class DiscardingLog final : public LineLog {
 public:
  void writeLine(std::string_view) override {}
};

// An HTTP server on 127.0.0.1 that keeps nothing of what it is asked (the
// scripted server of the other tests records every request).
class ForgetfulServer {
 public:
  ForgetfulServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ForgetfulServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& http() { return server_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The app's background tasks run on Qt's pool, whose idle threads end after
// 30 s: each renewal (every 240 s) meets a new thread, with the GLib main
// context that Qt's dispatcher made for it and that nobody runs. The day's
// keyring calls run the same way, each on a Qt thread of its own.
class OnNewQtThreads final : public SecretStore {
 public:
  explicit OnNewQtThreads(SecretStore& store) : store_(store) {}
  Status remove(const std::string& service, const std::string& account) override {
    return onNewThread([&] { return store_.remove(service, account); });
  }
  Status replace(const SecretItem& item) override { return onNewThread([&] { return store_.replace(item); }); }
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override {
    return onNewThread([&] { return store_.find(service, account); });
  }

 private:
  template <class Call>
  static auto onNewThread(const Call& call) -> decltype(call()) {
    std::optional<decltype(call())> outcome;
    std::unique_ptr<QThread> thread(QThread::create([&] { outcome.emplace(call()); }));
    thread->start();
    thread->wait();
    return std::move(*outcome);
  }

  SecretStore& store_;
};

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A compressed day on the manual clock: 1,440 health checks, 360 renewals
// and 144 statistics fetches through the real core and the session's
// keyring, each rebuild drawn into the menu the real tray shows. Whatever
// a check, a renewal or a rebuild left behind would pile up; the heap and
// the open descriptors end the day where they were after the first hour.
// The remote side counts and keeps nothing, so that the figures are the
// application's.
TEST_F(TrayTest, ADayOfChecksRenewalsAndRebuildsEndsWithTheHeapAndDescriptorsOfTheFirstHour) {
  std::atomic<int> mcpPosts{0}, statsGets{0}, renewals{0};
  ForgetfulServer remote;
  const std::string renewed = nlohmann::json{{"access_token", tokenFor("mei@example.org")},
                                             {"refresh_token", "R1"},
                                             {"token_type", "Bearer"}}
                                  .dump();
  remote.http().Post(R"(/+mcp)", [&](const httplib::Request&, httplib::Response& res) {
    ++mcpPosts;
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})", "application/json");
  });
  remote.http().Get(R"(/+api/stats)", [&](const httplib::Request&, httplib::Response& res) {
    ++statsGets;
    res.set_content(R"({"articles":{"topics":8,"projects":3},"skills":{"total":5},"news":{"latest_date":"2025-07-30"}})",
                    "application/json");
  });
  remote.http().Post("/realms/wistmoor/protocol/openid-connect/token",
                     [&](const httplib::Request&, httplib::Response& res) {
                       ++renewals;
                       res.set_content(renewed, "application/json");
                     });
  auto infoPath = std::filesystem::path(std::getenv("HOME")) / "day-info.json";
  std::ofstream(infoPath) << nlohmann::json{{"KEYCLOAK_ISSUER", remote.url("/realms/wistmoor")},
                                            {"MCP_SERVER_URL", remote.url()}}
                                 .dump();

  test::ManualEventLoop loop;
  LibsecretStore libsecret;
  OnNewQtThreads secrets{libsecret};
  KeychainHelper keychain{secrets};
  keychain.setAccessToken(tokenFor("mei@example.org"));
  keychain.setRefreshToken("R1");
  InfoDictionary info(infoPath);
  DiscardingLog log;
  NotificationCenter center;
  test::RecordingBrowser browser;
  test::RecordingNotifier notifier{loop};
  test::FeedingRegistrar registrar;
  BrowserAuthSession authSession{browser, loop};
  auto push = PushManager::create({keychain, info, loop, notifier, registrar, log});
  auto oauth = OAuthManager::create({keychain, info, loop, authSession, notifier, center, push, log});
  DesktopBrowser desktop;
  DBusNotifier trayNotifier(desktop, log);
  QtStatusItem item(trayNotifier);
  ASSERT_TRUE(spinUntil([&] { return item.isShown(); }, 10s));

  auto controller = StatusBarController::create({keychain, info, loop, center, oauth, item, log});
  oauth->scheduleTokenRefresh();
  loop.settle();
  auto minutes = [&](int count) {
    for (int minute = 0; minute < count; ++minute) {
      loop.advance(60s);
      // What the rebuilds left for Qt's loop: old rows, the exporter's updates.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  };
  minutes(60);
  const std::size_t afterFirstHour = heapInUse();
  const int descriptorsAfterFirstHour = openDescriptors();
  minutes(23 * 60);
  const std::size_t afterDay = heapInUse();
  const int descriptorsAfterDay = openDescriptors();

  EXPECT_EQ(mcpPosts, 2 * (1 + 1440));
  EXPECT_EQ(renewals, 360);
  EXPECT_EQ(statsGets, 1 + 144);
  EXPECT_EQ(controller->mcpServerReachable(), true);
  ASSERT_FALSE(item.menu()->actions().isEmpty());
  EXPECT_EQ(shownText(item.menu()->actions().front()).value_or("").toStdString(),
            "Wistmoor — mei@example.org");
  const long long grown = static_cast<long long>(afterDay) - static_cast<long long>(afterFirstHour);
  std::cout << "heap in use after the first hour: " << afterFirstHour / 1024 << " KiB; after the day: "
            << afterDay / 1024 << " KiB; grown " << grown / 1024 << " KiB\n";
  EXPECT_LT(grown, 300 * 1024);
  // 345 renewals after the first hour: anything kept per renewal shows.
  std::cout << "open descriptors after the first hour: " << descriptorsAfterFirstHour
            << "; after the day: " << descriptorsAfterDay << "\n";
  EXPECT_LE(descriptorsAfterDay, descriptorsAfterFirstHour + 3);

  controller.reset();
  oauth->logout();
  loop.settle();
  std::filesystem::remove(infoPath);
}

}  // namespace
}  // namespace wistmoor
