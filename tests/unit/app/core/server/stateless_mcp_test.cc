// What the health check reads from a reply of the stateless MCP revision:
// which replies refuse the handshake's version (and so send the check to
// server/discover), which count as a discovery result, and the _meta every
// stateless request carries.
#include "app/core/server/stateless_mcp.h"

#include <gtest/gtest.h>

namespace wistmoor {
namespace {

using nlohmann::json;

TEST(StatelessMcp, OnlyAJsonRpcErrorWithCodeMinus32022RefusesTheVersion) {
  struct Case {
    const char* name;
    const char* reply;
    bool refuses;
  } cases[] = {
      {"the refusal, with the versions it speaks",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32022,"message":"Unsupported protocol version",)"
       R"("data":{"supported":["2026-07-28"],"requested":"2025-03-26"}}})",
       true},
      {"without data", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32022,"message":"no"}})", true},
      {"a header mismatch", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":"Mcp-Method missing"}})",
       false},
      {"method not found", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"initialize"}})", false},
      {"the code as text", R"({"jsonrpc":"2.0","id":7,"error":{"code":"-32022","message":"no"}})", false},
      {"the code as a fraction", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32022.5,"message":"no"}})", false},
      {"a result that holds the number", R"({"jsonrpc":"2.0","id":7,"result":{"code":-32022}})", false},
      {"an error that is no object", R"({"jsonrpc":"2.0","id":7,"error":-32022})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refusesProtocolVersion(json::parse(c.reply)), c.refuses) << c.name;
}

TEST(StatelessMcp, AResultWithoutAnErrorIsADiscoveryAnswer) {
  EXPECT_TRUE(carriesResult(json::parse(R"({"jsonrpc":"2.0","id":8,"result":{"supportedVersions":["2026-07-28"]}})")));
  EXPECT_FALSE(carriesResult(json::parse(R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"no"}})")));
  EXPECT_FALSE(carriesResult(json::parse(R"({"jsonrpc":"2.0","id":8,"result":{},"error":{"code":1}})")));
  // parseResponse's whole-body fallback yields any object, e.g. an OAuth
  // error of a gateway.
  EXPECT_FALSE(carriesResult(json::parse(R"({"error":"invalid_token"})")));
  EXPECT_FALSE(carriesResult(json::parse(R"({"status":"ok"})")));
}

TEST(StatelessMcp, TheMetaNamesTheRevisionAndTheClientAndKeepsOtherEntries) {
  const json meta = {
      {"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
      {"io.modelcontextprotocol/clientInfo", {{"name", "WistmoorAuth"}, {"version", "1.0"}}},
      {"io.modelcontextprotocol/clientCapabilities", json::object()},
  };
  EXPECT_EQ(withStatelessMeta(json::object()), (json{{"_meta", meta}}));

  json withOwn = meta;
  withOwn["progressToken"] = 3;
  EXPECT_EQ(withStatelessMeta(json{{"cursor", "c"}, {"_meta", {{"progressToken", 3}}}}),
            (json{{"cursor", "c"}, {"_meta", withOwn}}));
}

}  // namespace
}  // namespace wistmoor
