/*
 * Checks the path from an input line to its error reply: parseMessageView takes the id and method
 * out of the line, and encodeJSONRPCError writes the id into the reply. The id is decoded and
 * encoded again rather than copied, so the tables pin down number formats, key order, escapes and
 * invalid UTF-8. Ids nested too deeply are replaced by null, so that the request still gets an
 * answer.
 */
#include "proxy/jsonrpc_error.h"

#include <gtest/gtest.h>

#include "proxy/json_writer.h"
#include "proxy/message_view.h"

namespace wistmoor::proxy {
namespace {

// The reply for an input line whose forwarding failed with `message`.
std::string replyFor(const std::string& line, const std::string& message = "boom") {
  const MessageView view = parseMessageView(line);
  // The marker is not JSON, so a missing id cannot be confused with an id of null, which gives a
  // real reply.
  return view.id ? encodeJSONRPCError(*view.id, -32603, message) : "<no id>";
}

TEST(JsonRpcError, ReEncodesTheId) {
  struct Case {
    std::string line;
    std::string id;
  };
  // Numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // comes back as 9007199254740992. Plain digits are used up to 1e20 and an exponent from 1e21 on.
  // Object keys come out sorted, and of two "id" members the last one counts.
  const Case cases[] = {
      {R"({"id":7})", "7"},
      {R"({"id":7.0})", "7"},
      {R"({"id":-7.50})", "-7.5"},
      {R"({"id":"abc"})", R"("abc")"},
      {R"({"id":""})", R"("")"},
      {R"({"id":true})", "true"},
      {R"({"id":null})", "null"},
      {R"({"id":1e20})", "100000000000000000000"},
      {R"({"id":1e21})", "1e+21"},
      {R"({"id":123456789012345678901234})", "1.2345678901234569e+23"},
      {R"({"id":0.000001})", "0.000001"},
      {R"({"id":0.0000001})", "1e-7"},
      {R"({"id":1.5e-10})", "1.5e-10"},
      {R"({"id":0.1})", "0.1"},
      {R"({"id":9007199254740993})", "9007199254740992"},
      // Shortest digits, padded with zeros: not the exact binary value.
      {R"({"id":22817980093281861632})", "22817980093281860000"},
      {R"({"id":100000000000000065536})", "100000000000000070000"},
      {R"({"id":-0.0000123456})", "-0.0000123456"},
      {R"({"id":123.456e5})", "12345600"},
      {R"({"id":-0.0})", "-0"},
      {R"({"id":[1, "a", {"b": null}]})", R"([1,"a",{"b":null}])"},
      {R"({"id":{"z":1,"a":{"y":2,"b":3}}})", R"({"a":{"b":3,"y":2},"z":1})"},
      {R"({"id":"a<b>&c"})", R"("a\u003cb\u003e\u0026c")"},
      {R"({"id":1, "id":2})", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyFor(c.line), R"({"error":{"code":-32603,"message":"boom"},"id":)" + c.id + R"(,"jsonrpc":"2.0"})")
        << c.line;
  }
}

TEST(JsonRpcError, EscapesTheMessage) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"a<b", R"("a\u003cb")"},
      {"x > y & z", R"("x \u003e y \u0026 z")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"認證失敗（401）", "\"認證失敗（401）\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe8\xaa", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, c.encoded) << c.text;
  }
}

TEST(JsonRpcError, MessageViewOfAnyLine) {
  struct Case {
    std::string line;
    bool hasId;
    std::string method;
  };
  // A line that does not parse as a whole gives neither id nor method, even if the id comes first,
  // as in the row with trailing text. 1e999 is beyond the range of a double and fails the same
  // way. A method that is not a string reads as empty, but the id is kept.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true, "tools/list"},
      {R"({"method":5,"id":1})", true, ""},
      {R"({"method":"notifications/initialized"})", false, "notifications/initialized"},
      {R"(  {"id":1} )", true, ""},
      {R"([{"id":1}])", false, ""},
      {R"("id")", false, ""},
      {"not json", false, ""},
      {R"({"id":1} trailing)", false, ""},
      {R"({"id":1e999})", false, ""},
  };
  for (const auto& c : cases) {
    const MessageView view = parseMessageView(c.line);
    EXPECT_EQ(view.id.has_value(), c.hasId) << c.line;
    EXPECT_EQ(view.method, c.method) << c.line;
  }
}

TEST(JsonRpcError, InvalidUtf8InTheLineStillYieldsTheId) {
  EXPECT_EQ(replyFor("{\"id\":\"a\xff\",\"method\":\"x\"}"),
            "{\"error\":{\"code\":-32603,\"message\":\"boom\"},\"id\":\"a\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\"}");
}

// Depth counts the brackets around inner: nested(2) is "[[1]]". An object as inner adds one more
// level, which is why it fits at kMaxIdDepth - 1 but not at kMaxIdDepth.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonRpcError, IdsNestedPastTheLimitAreAnsweredAsNull) {
  struct Case {
    std::string id;
    std::string written;
    bool tooDeep;
  };
  std::string wide = "1";
  // Together with the outer brackets this makes 10,001 elements but only two levels, so a limit
  // that counted brackets instead of open levels would show.
  for (int i = 0; i < 10000; ++i) wide += ",[1]";
  const Case cases[] = {
      {nested(kMaxIdDepth), nested(kMaxIdDepth), false},
      {nested(kMaxIdDepth - 1, R"({"a":1})"), nested(kMaxIdDepth - 1, R"({"a":1})"), false},
      {nested(kMaxIdDepth + 1), "null", true},
      {nested(kMaxIdDepth, R"({"a":1})"), "null", true},
      {"[" + wide + "]", "[" + wide + "]", false},  // wide but shallow
      {nested(200'000), "null", true},
  };
  for (const auto& c : cases) {
    // The deepest id is 400,001 characters long, so the trace shows only its start.
    SCOPED_TRACE(c.id.substr(0, 80));
    const MessageView view = parseMessageView(R"({"method":"m","id":)" + c.id + "}");
    // The id is dereferenced below, so the test has to stop here without one. An id past the limit
    // still counts as present, with the value null.
    ASSERT_TRUE(view.id);
    EXPECT_EQ(view.idTooDeep, c.tooDeep);
    EXPECT_EQ(view.method, "m");
    EXPECT_EQ(encodeJSONRPCError(*view.id, -32603, "x"),
              R"({"error":{"code":-32603,"message":"x"},"id":)" + c.written + R"(,"jsonrpc":"2.0"})");
  }
}

}  // namespace
}  // namespace wistmoor::proxy
