/*
 * Feeds reply bodies to parseResponse and compares what it picks out with the expected JSON. A
 * body is first read line by line for "data:" lines or one-line JSON, where the last object with a
 * result or error member wins; failing that, the whole body is parsed and must be an object. The
 * cases cover both routes and the bodies that yield nothing.
 */
#include "app/core/server/mcp_response.h"

#include <gtest/gtest.h>

namespace wistmoor {
namespace {

struct Case {
  const char* name;
  std::string body;
  // nullopt means that no reply may be found in the body.
  std::optional<std::string> expected;  // compact JSON of the result
};

TEST(ParseResponse, PicksTheLastReplyOrFallsBackToTheWholeBody) {
  const std::string reply = R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})";
  const Case cases[] = {
      {"event stream with an event-name line and a blank line",
       "event: message\ndata: " + reply + "\n\n", reply},
      {"one-line JSON whose id differs from the request's", R"({"jsonrpc":"2.0","id":999,"result":{}})",
       R"({"id":999,"jsonrpc":"2.0","result":{}})"},
      {"a reply before a trailing notification",
       "data: " + reply + "\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n", reply},
      {"two replies: the later one", "data: {\"id\":1,\"result\":1}\n\ndata: {\"id\":2,\"error\":null}\n\n",
       R"({"error":null,"id":2})"},
      {"pretty-printed JSON over several lines", "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {}\n}\n",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"an object with neither member, through the fallback", R"({"jsonrpc":"2.0","method":"x"})",
       R"({"jsonrpc":"2.0","method":"x"})"},
      {"a batch array", R"([{"id":1,"result":{}}])", std::nullopt},
      {"\"data:\" with nothing after it is passed over", "data: " + reply + "\ndata:\n", reply},
      {"\"data:\" alone, nothing else", "data:\n", std::nullopt},
      {"CR before LF stays and is JSON white space", "data: " + reply + "\r\n\r\n", reply},
      {"CR at a line's start is not trimmed", "\rdata: " + reply + "\n", std::nullopt},
      {"tab, no-break and ideographic spaces are trimmed", "\t\u00a0data:\u3000" + reply + "\u00a0\t\n", reply},
      {"upper-case DATA: is not the prefix", "DATA: " + reply + "\n", std::nullopt},
      {"data lines are never joined", "data: {\"id\":1,\n data: \"result\":{}}\n", std::nullopt},
      {"a scalar line is passed over", "data: 5\ndata: \"x\"\n", std::nullopt},
      {"empty body", "", std::nullopt},
      {"invalid UTF-8, even around a valid reply", "data: " + reply + "\n\xff\n", std::nullopt},
      {"HTML error page", "<html><body>502 Bad Gateway</body></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = parseResponse(c.body);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.name;
      // Both sides are parsed and dumped with sorted keys, so the order in which a case writes its
      // members does not matter.
      EXPECT_EQ(result->dump(), nlohmann::json::parse(*c.expected).dump()) << c.name;
    } else {
      // The text after << is evaluated only if the check fails, which is exactly when result holds
      // a value, so the dereference is valid.
      EXPECT_FALSE(result.has_value()) << c.name << ": " << result->dump();
    }
  }
}

}  // namespace
}  // namespace wistmoor
