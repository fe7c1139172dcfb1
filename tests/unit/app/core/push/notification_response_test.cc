// Which notifications open a URL when the user opens them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/push/notification_response.h"

#include "tests/support/app_recorders.h"

namespace wistmoor {
namespace {

// Covers extraction only: the value under "url" must be text that parses as a URL with a scheme
// and something after it. The scheme itself is not judged here, so mailto passes;
// isOpenableNotificationUrl decides about that later.
TEST(NotificationResponseTest, OnlyAUrlTextUnderUrlIsTakenAsAUrl) {
  struct Case {
    const char* name;
    nlohmann::json userInfo;
    // The URL expected back, spelled as it was sent, or nullopt when the payload holds none.
    std::optional<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"https", {{"url", "https://wistmoor.example/a?b=c#d"}}, "https://wistmoor.example/a?b=c#d"},
      {"other scheme", {{"url", "mailto:help@wistmoor.example"}}, "mailto:help@wistmoor.example"},
      {"number", {{"url", 42}}, std::nullopt},
      {"object", {{"url", {{"href", "https://x.example"}}}}, std::nullopt},
      {"text without scheme", {{"url", "wistmoor.example/news"}}, std::nullopt},
      {"words", {{"url", "not a url"}}, std::nullopt},
      {"bad escape", {{"url", "https://x.example/%zz"}}, std::nullopt},
      {"scheme only", {{"url", "https:"}}, std::nullopt},
      {"empty", {{"url", ""}}, std::nullopt},
      {"missing", nlohmann::json::object(), std::nullopt},
      {"user info not an object", nlohmann::json::array({"https://x.example"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notificationUrl(c.userInfo), c.opened);
  }
}

TEST(NotificationResponseTest, OnlyWebPagesAreOpenedAndTheRestIsNamedInALine) {
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://wistmoor.example/news?id=7", true},
      {"HTTPS://wistmoor.example/", true},
      {"https://127.0.0.1/", true},
      {"http://127.0.0.1:8080/news", true},
      {"http://127.3.4.5/", true},
      {"http://localhost:3000/", true},
      {"http://[::1]:8080/", true},
      {"http://example.com/", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.1@example.com/", false},  // the host is example.com
      {"http://example.com#@127.0.0.1", false},
      {"http://localhost.example.com/", false},
      {"http://[::2]/", false},
      {"file:///etc/passwd", false},
      {"file://localhost/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"wistmoor-auth://callback?code=c", false},
      {"mailto:help@wistmoor.example", false},
      {"ftp://127.0.0.1/", false},
      {"data:text/html,x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The predicate and the full path are checked on the same URL, so the two cannot drift apart.
    EXPECT_EQ(isOpenableNotificationUrl(c.url), c.opens);
    test::RecordingBrowser browser;
    test::RecordingLog log;
    openNotification({{"url", c.url}}, browser, log);
    if (c.opens) {
      EXPECT_EQ(browser.opened, std::vector<std::string>{c.url});
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(browser.opened.empty());
      // Exactly one line, ending in the refused URL.
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 std::string("[Notification] not opened, only https (or http on this machine) is: ") +
                                 c.url});
    }
  }
}

// A refused URL earns a log line, but a payload without a URL does not: a number, text that is no
// URL, and a missing member all pass silently.
TEST(NotificationResponseTest, WhatIsNoUrlIsIgnoredWithoutALine) {
  test::RecordingBrowser browser;
  test::RecordingLog log;
  // One browser and one log serve all three payloads, so the checks after the loop cover them
  // together.
  for (const nlohmann::json& userInfo : {nlohmann::json{{"url", 42}}, nlohmann::json{{"url", "not a url"}},
                                         nlohmann::json::object()})
    openNotification(userInfo, browser, log);
  EXPECT_TRUE(browser.opened.empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace wistmoor
