// Quitting WistmoorAuth while a sign-in's code exchange waits on the
// network.
#include "tests/support/tray_app.h"
#include "tests/support/tray_panel.h"

namespace wistmoor {
namespace {

using namespace test;

// Quitting while a sign-in's code exchange waits on the network: the task
// finishes with everything it uses still there (an AddressSanitizer build
// of the program, where scripts/test.sh made one, reports any use after
// free), or, when the network is slower than the quit allows, the program
// ends without tearing anything down under the task.
TEST_F(TrayTest, QuitDuringACodeExchangeEndsCleanly) {
  const char* asanDir = std::getenv("WISTMOOR_ASAN_BIN_DIR");
  std::string program = asanDir && std::filesystem::exists(std::string(asanDir) + "/WistmoorAuth")
                            ? std::string(asanDir) + "/WistmoorAuth"
                            : std::string(std::getenv("WISTMOOR_BIN_DIR")) + "/WistmoorAuth";
  if (program.find("asan") == std::string::npos)
    std::cout << "note: no AddressSanitizer build (WISTMOOR_ASAN_BIN_DIR); running " << program << "\n";
  const std::string service = "com.zornik.wistmoor-auth";
  auto opened = recordOpenedUrls();

  for (auto replyDelay : {1000ms, 8000ms}) {
    SCOPED_TRACE("token reply after " + std::to_string(replyDelay.count()) + " ms");
    std::filesystem::remove(opened);
    std::atomic<bool> exchangeArrived{false};
    test::ScriptedServer server;
    server.http().Post("/realms/wistmoor/protocol/openid-connect/token",
                       [&](const httplib::Request&, httplib::Response& res) {
                         exchangeArrived = true;
                         std::this_thread::sleep_for(replyDelay);
                         res.set_content(R"({"access_token":"a.b.c","refresh_token":"r","token_type":"Bearer"})",
                                         "application/json");
                       });
    auto info = std::filesystem::path(std::getenv("HOME")) / "quit-info.json";
    std::ofstream(info) << nlohmann::json{{"KEYCLOAK_ISSUER", server.url("/realms/wistmoor")},
                                          {"MCP_SERVER_URL", server.url()}}
                               .dump();

    auto env = desktopEnv();
    env.push_back("WISTMOOR_AUTH_INFO=" + info.string());
    env.push_back("XDG_CURRENT_DESKTOP=GNOME");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    test::ChildProcess app({program, "--login"}, env);
    ASSERT_TRUE(spinUntil([&] { return !readLines(opened).empty(); }, 15s)) << app.stderrText();
    // The callback carries the state the sign-in sent, as the provider's does.
    const std::string authorization = readLines(opened).front();
    const auto at = authorization.find("&state=");
    ASSERT_NE(at, std::string::npos) << authorization;
    const std::string state = authorization.substr(at + 7, authorization.find('&', at + 7) - (at + 7));
    test::ChildProcess handler({program, "wistmoor-auth://callback?code=abc&state=" + state}, env);
    ASSERT_EQ(handler.wait(10s), 0) << handler.stderrText();
    ASSERT_TRUE(spinUntil([&] { return exchangeArrived.load(); }, 10s)) << app.stderrText();

    ASSERT_FALSE(waitForItem(app.pid()).isEmpty()) << "no icon in the tray";
    QElapsedTimer quitting;
    quitting.start();
    ::kill(app.pid(), SIGTERM);
    // The icon leaves the tray at once, not when the task is done.
    EXPECT_TRUE(spinUntil([&] { return registeredItemOf(app.pid()).isEmpty(); }, 1500ms))
        << "the icon stays while the program waits for its task";
    EXPECT_EQ(app.wait(15s), 0) << app.stderrText();
    EXPECT_LT(quitting.elapsed(), 8000);
    EXPECT_EQ(app.stderrText().find("AddressSanitizer"), std::string::npos) << app.stderrText();
    // The quick exchange ended its work (the tokens stored); the slow one
    // was left behind.
    EXPECT_EQ(test::lookupSecret(service, service + ".access_token"),
              replyDelay < 3s ? std::optional<std::string>("a.b.c") : std::nullopt);
    server.http().stop();
    test::clearSecret(service, service + ".access_token");
    test::clearSecret(service, service + ".refresh_token");
  }
}


}  // namespace
}  // namespace wistmoor
