/*
 * Follows a device token through PushManager: permission is asked for, the platform registers on
 * the main loop, the bytes are stored as hex in the keychain, and with an access token present
 * they are posted to the server. The rig supplies fakes for the notifier, registrar, loop and
 * remote, and its keychain and log show the outcome. requestPermission needs loop.settle() before
 * its effects can be checked, while registerTokenWithServer and unregisterToken are checked right
 * after the call.
 */
#include "app/core/push/push_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/app_sign_in_rig.h"

namespace wistmoor {
namespace {

using test::SignInRig;
constexpr const char* kPushLine = "[Push] device token 已同步至 server";

// Two digits per byte, high half first, with leading zeros kept: 0x0f gives "0f", not "f".
TEST(PushManager, DeviceTokenAsLowercaseHex) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string hex;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0x10, 0xab, 0xff}, "0f10abff"},
  };
  for (const Case& c : cases) EXPECT_EQ(PushManager::hexDeviceToken(c.bytes), c.hex);
  std::vector<std::uint8_t> token(32);
  // Gives 0, 8, 16 up to 248. The first two need a leading zero; without it the text would have 62
  // digits instead of 64.
  for (int i = 0; i < 32; ++i) token[i] = static_cast<std::uint8_t>(i * 8);
  std::string hex = PushManager::hexDeviceToken(token);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PushManager, BodiesAreCompactJsonWithTheirMembers) {
  // Compared as parsed JSON, so the order of the members is free. The search for a space below is
  // what checks compactness.
  auto reg = nlohmann::json::parse(PushManager::registerBody("0a1b"));
  EXPECT_EQ(reg, (nlohmann::json{{"token", "0a1b"}, {"platform", "macos"}}));
  EXPECT_EQ(PushManager::registerBody("0a1b").find(' '), std::string::npos);
  EXPECT_EQ(PushManager::unregisterBody("0a1b"), R"({"token":"0a1b"})");
}

TEST(PushManager, DeviceTokenWhileSignedInIsStoredAndRegistered) {
  SignInRig rig;
  rig.keychain.setAccessToken("A0");
  // Setting this makes the fake registrar deliver these bytes; left unset, it reports a failure.
  rig.registrar.deviceToken = std::vector<std::uint8_t>{0x01, 0xab};
  rig.push->requestPermission();
  EXPECT_EQ(rig.registrar.registrations, 0);  // registration happens on the main thread
  rig.loop.settle();
  EXPECT_EQ(rig.registrar.registrations, 1);
  EXPECT_EQ(rig.keychain.pushToken(), "01ab");

  auto requests = rig.remote.pushRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/push-token");
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_EQ(requests[0].authorization, "Bearer A0");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"token", "01ab"}, {"platform", "macos"}}));
  EXPECT_EQ(rig.log.lines(), std::vector<std::string>{kPushLine});
}

TEST(PushManager, DeviceTokenWhileSignedOutIsOnlyStored) {
  SignInRig rig;
  rig.registrar.deviceToken = std::vector<std::uint8_t>{0xff};
  rig.push->requestPermission();
  rig.loop.settle();
  EXPECT_EQ(rig.keychain.pushToken(), "ff");
  // No access token was set, so nothing is sent; the stored token remains for a later
  // registration.
  EXPECT_TRUE(rig.remote.pushRequests().empty());
  EXPECT_TRUE(rig.log.lines().empty());
}

TEST(PushManager, RefusedPermissionRegistersNothing) {
  SignInRig rig;
  rig.notifier.granted = false;
  // A token is ready to be delivered, so only the refused permission can explain that nothing is
  // registered.
  rig.registrar.deviceToken = std::vector<std::uint8_t>{0xff};
  rig.push->requestPermission();
  rig.loop.settle();
  EXPECT_EQ(rig.registrar.registrations, 0);
  EXPECT_EQ(rig.keychain.pushToken(), std::nullopt);
}

TEST(PushManager, PlatformFailureIsLoggedAndKeepsTheOldToken) {
  SignInRig rig;
  rig.keychain.setPushToken("aa");
  // The registrar has no device token here, so registration fails with "no push service".
  rig.push->requestPermission();
  rig.loop.settle();
  EXPECT_EQ(rig.log.lines(), std::vector<std::string>{"[Push] 無法取得 APNs token: no push service"});
  EXPECT_EQ(rig.keychain.pushToken(), "aa");
}

TEST(PushManager, RegistrationLogsItsLineWhateverTheOutcome) {
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "status 500" : "unreachable");
    // The second argument overrides the server URL; nullopt keeps the rig's own remote. Port 1 on
    // loopback stands for a server that does not answer.
    SignInRig rig(std::nullopt, reachable ? std::nullopt : std::optional<std::string>("http://127.0.0.1:1"));
    rig.remote.replyToPush(500);
    rig.keychain.setAccessToken("A0");
    rig.keychain.setPushToken("aa");
    rig.push->registerTokenWithServer();
    // The line follows the attempt, not its success: it appears after a 500 and also when no
    // request arrived.
    EXPECT_EQ(rig.log.lines(), std::vector<std::string>{kPushLine});
    EXPECT_EQ(rig.remote.pushRequests().size(), reachable ? 1u : 0u);
  }
}

// Each case lacks one thing a request needs. Both calls must then do nothing at all, without even
// a log line.
TEST(PushManager, NothingIsSentWithoutBothTokensOrAUsableUrl) {
  struct Case {
    const char* name;
    std::optional<std::string> access, push, serverUrl;
  } cases[] = {
      {"no push token", "A0", std::nullopt, std::nullopt},
      {"no access token", std::nullopt, "aa", std::nullopt},
      {"server URL not a URL", "A0", "aa", "no url here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRig rig(std::nullopt, c.serverUrl);
    rig.keychain.setAccessToken(c.access);
    rig.keychain.setPushToken(c.push);
    rig.push->registerTokenWithServer();
    rig.push->unregisterToken();
    EXPECT_TRUE(rig.remote.pushRequests().empty());
    EXPECT_TRUE(rig.log.lines().empty());
    EXPECT_EQ(rig.keychain.pushToken(), c.push);  // stays when nothing was sent
  }
}

TEST(PushManager, UnregistrationRemovesThePushTokenWhateverTheOutcome) {
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "status 500" : "unreachable");
    SignInRig rig(std::nullopt, reachable ? std::nullopt : std::optional<std::string>("http://127.0.0.1:1"));
    rig.remote.replyToPush(500);
    rig.keychain.setAccessToken("A0");
    rig.keychain.setPushToken("aa");
    rig.push->unregisterToken();
    // Removed after a 500 or a failed connection as well. Only an unregistration that was never
    // sent keeps the token.
    EXPECT_EQ(rig.keychain.pushToken(), std::nullopt);
    EXPECT_TRUE(rig.log.lines().empty());
    if (reachable) {
      auto requests = rig.remote.pushRequests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "DELETE");
      EXPECT_EQ(requests[0].authorization, "Bearer A0");
      EXPECT_EQ(requests[0].contentType, "application/json");
      EXPECT_EQ(requests[0].body, R"({"token":"aa"})");
    }
  }
}

TEST(PushManager, ServerUrlIsReadOnEachUseAndAppendedAsIs) {
  SignInRig rig(std::nullopt, "https://example.test/");
  // The path is appended without merging slashes, so a base URL ending in one yields two.
  EXPECT_EQ(rig.push->pushTokenUrl(), "https://example.test//push-token");
  // Rewrites the settings between two calls on the same manager, which shows the URL is not
  // cached. The number 5 is not text, so the default server applies.
  std::ofstream(rig.infoPath) << R"({"MCP_SERVER_URL":5})";
  EXPECT_EQ(rig.push->pushTokenUrl(), "https://wistmoor.zornik.com/push-token");
}

}  // namespace
}  // namespace wistmoor
