// Which notifications open a URL when the user opens them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/notification_response.h"

namespace wistmoor {
namespace {

// A URL comes back just when the user info is an object whose "url" is a string with a scheme and
// something after it. The other shapes must give nullopt, not an exception.
TEST(NotificationResponseTest, OnlyAUrlTextUnderUrlIsOpened) {
  struct Case {
    const char* name;
    nlohmann::json userInfo;
    std::optional<std::string> opened;
  };
  // nlohmann::json reads a braced list of pairs that start with a string as an object, so {{"url",
  // 42}} is {"url": 42}; the array case therefore needs json::array.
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

}  // namespace
}  // namespace wistmoor
