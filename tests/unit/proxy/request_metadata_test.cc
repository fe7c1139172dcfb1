#include "proxy/request_metadata.h"

#include <gtest/gtest.h>

#include "proxy/message_kind.h"
#include "proxy/tool_headers.h"

namespace wistmoor::proxy {
namespace {

using nlohmann::json;

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<HttpHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST(HeaderValue, PlainOrTheBase64Form) {
  const std::pair<std::string, std::string> cases[] = {
      {"us-west1", "us-west1"},
      {"Hello, 世界", "=?base64?SGVsbG8sIOS4lueVjA==?="},
      {" padded ", "=?base64?IHBhZGRlZCA=?="},
      {"line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
      {"=?base64?literal?=", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="},
      {"a\tb", "=?base64?YQli?="},
      {"", "=?base64??="},  // an empty header line would read as none
      {"=?base64?", "=?base64?"},  // not both ends of the form
  };
  for (const auto& [value, header] : cases) EXPECT_EQ(encodeHeaderValue(value), header) << value;
}

TEST(StatelessHeaders, MirrorTheBody) {
  ToolHeaders tools;
  json listed = json::parse(R"({"tools":[{"name":"execute_sql","inputSchema":{"type":"object","properties":{
      "region":{"type":"string","x-mcp-header":"Region"},
      "limits":{"type":"object","properties":{"rows":{"type":"integer","x-mcp-header":"Rows"}}},
      "dry":{"type":"boolean","x-mcp-header":"Dry"},
      "query":{"type":"string"}}}}]})");
  ASSERT_TRUE(tools.learn(listed).empty());

  const auto meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"a tool call with marked arguments",
       std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_sql","arguments":)") +
           R"({"region":"us-west1","limits":{"rows":42},"dry":false,"query":"SELECT 1"},)" + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "execute_sql"},
        {"Mcp-Param-Region", "us-west1"}, {"Mcp-Param-Rows", "42"}, {"Mcp-Param-Dry", "false"}}},
      {"absent and null arguments have no header",
       std::string(R"({"id":1,"method":"tools/call","params":{"name":"execute_sql","arguments":{"region":null},)") +
           meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "execute_sql"}}},
      {"an integer beyond JavaScript's safe range has none",
       std::string(R"({"id":1,"method":"tools/call","params":{"name":"execute_sql","arguments":{"limits":{"rows":9007199254740992}},)") +
           meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "execute_sql"}}},
      {"a resource's URI, encoded",
       std::string(R"({"id":2,"method":"resources/read","params":{"uri":"file:///文件.txt",)") + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "resources/read"},
        {"Mcp-Name", "=?base64?ZmlsZTovLy/mlofku7YudHh0?="}}},
      {"a prompt", std::string(R"({"id":3,"method":"prompts/get","params":{"name":"greet",)") + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "prompts/get"}, {"Mcp-Name", "greet"}}},
      {"a method without a name", std::string(R"({"id":4,"method":"tools/list","params":{)") + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}},
      {"a method no header line can carry", std::string(R"({"id":5,"method":"a\r\nb","params":{)") + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}}},
  };
  for (const auto& c : cases) {
    const json message = json::parse(c.message);
    const auto version = statelessVersionOf(message);
    ASSERT_EQ(version, "2026-07-28") << c.name;
    EXPECT_EQ(pairs(statelessHeaders(message, *version, tools)), c.headers) << c.name;
  }
  EXPECT_EQ(statelessVersionOf(json::parse(R"({"method":"initialize","params":{"protocolVersion":"2025-11-25"}})")),
            std::nullopt);
  EXPECT_EQ(statelessVersionOf(json::parse(R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7}}})")),
            std::nullopt);
}

TEST(ToolHeaders, InvalidMarkingsLeaveTheirToolOut) {
  struct Case {
    const char* name;
    std::string schema;
    bool valid;
  };
  const Case cases[] = {
      {"nested through properties", R"({"properties":{"a":{"properties":{"b":{"type":"string","x-mcp-header":"B"}}}}})", true},
      {"optional primitive", R"({"properties":{"a":{"type":["integer","null"],"x-mcp-header":"A"}}})", true},
      {"a property named like the keyword", R"({"properties":{"x-mcp-header":{"type":"string"}}})", true},
      {"the keyword inside data", R"({"properties":{"a":{"type":"string","default":{"x-mcp-header":"A"}}}})", true},
      {"under items", R"({"properties":{"a":{"type":"array","items":{"type":"string","x-mcp-header":"A"}}}})", false},
      {"under oneOf", R"({"oneOf":[{"properties":{"a":{"type":"string","x-mcp-header":"A"}}}]})", false},
      {"under $defs", R"({"$defs":{"a":{"type":"string","x-mcp-header":"A"}}})", false},
      {"on the root", R"({"type":"object","x-mcp-header":"Root"})", false},
      {"a number", R"({"properties":{"a":{"type":"number","x-mcp-header":"A"}}})", false},
      {"an object", R"({"properties":{"a":{"type":"object","x-mcp-header":"A"}}})", false},
      {"no type", R"({"properties":{"a":{"x-mcp-header":"A"}}})", false},
      {"empty name", R"({"properties":{"a":{"type":"string","x-mcp-header":""}}})", false},
      {"not a token", R"({"properties":{"a":{"type":"string","x-mcp-header":"Re gion"}}})", false},
      {"a CR LF", R"({"properties":{"a":{"type":"string","x-mcp-header":"A\r\nX-Evil: 1"}}})", false},
      {"not a string", R"({"properties":{"a":{"type":"string","x-mcp-header":7}}})", false},
      {"twice regardless of case",
       R"({"properties":{"a":{"type":"string","x-mcp-header":"Region"},"b":{"type":"string","x-mcp-header":"REGION"}}})", false},
  };
  for (const auto& c : cases) {
    json listed = {{"tools", json::array({{{"name", "keep"}}, {{"name", "t"}, {"inputSchema", json::parse(c.schema)}}})},
                   {"nextCursor", "c"}};
    ToolHeaders tools;
    const auto rejected = tools.learn(listed);
    EXPECT_EQ(rejected.empty(), c.valid) << c.name;
    EXPECT_EQ(listed["tools"].size(), c.valid ? 2u : 1u) << c.name;
    EXPECT_EQ(listed["tools"][0]["name"], "keep") << c.name;
    EXPECT_EQ(listed["nextCursor"], "c") << c.name;
    if (!c.valid) EXPECT_EQ(rejected[0].tool, "t") << c.name;
  }
}

TEST(ToolHeaders, ALaterListingReplacesWhatWasLearnt) {
  ToolHeaders tools;
  json first = json::parse(R"({"tools":[{"name":"t","inputSchema":{"properties":{"r":{"type":"string","x-mcp-header":"R"}}}}]})");
  tools.learn(first);
  EXPECT_EQ(tools.headersFor("t", json::parse(R"({"r":"eu"})")).size(), 1u);
  json second = json::parse(R"({"tools":[{"name":"t","inputSchema":{"properties":{"r":{"type":"string"}}}}]})");
  tools.learn(second);
  EXPECT_TRUE(tools.headersFor("t", json::parse(R"({"r":"eu"})")).empty());
}

TEST(MessageKind, ToldFromTheFirstMemberThatTells) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
      {R"({"error":{"code":-1,"message":"m"},"id":1})", true},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", false},
      {R"({"id":"r\"esult","method":"elicitation/create"})", false},
      {R"({"params":{"result":1,"s":"}\"{"},"method":"m"})", false},
      {R"( { "id" : [1,{"a":"]"}] , "result" : null } )", true},
      {R"({"id":1})", false},
      {R"([{"result":1}])", false},
      {R"({"id":"unterminated)", false},
      {"", false},
  };
  for (const auto& [message, response] : cases) EXPECT_EQ(isResponse(message), response) << message;
}

}  // namespace
}  // namespace wistmoor::proxy
