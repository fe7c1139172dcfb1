// What each MCP revision asks of the proxy as an HTTP client, against a
// scripted server: the agreed version on every later request of a session,
// the server's own stream, resumed response streams, the headers of the
// stateless revisions, and the server's own JSON-RPC errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/proxy_fixture.h"

namespace wistmoor::test {
namespace {

using namespace std::chrono_literals;

// A bare JSON member with no braces of its own. Tests splice it in as the last member of params
// and then close both objects with "}}". Messages that carry it are expected to go out with the
// stateless headers and without a session id.
const std::string kMeta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

// Matches keep the order of server.requests(), which is what lets the tests index them, as with
// posts[0] for initialize.
std::vector<RecordedRequest> requestsWith(ScriptedServer& server, const std::string& method) {
  std::vector<RecordedRequest> found;
  for (auto& request : server.requests()) {
    if (request.method == method) found.push_back(std::move(request));
  }
  return found;
}

// Polls every 5ms until done() holds. The condition is tested before the clock, so it runs at
// least once whatever the limit. A timeout only returns false, so the caller has to assert on the
// result.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(ProxyRelay, ASessionCarriesTheAgreedVersionAndOpensTheServersStream) {
  ASSERT_TRUE(storeSecret(kService, kAccount, "tok"));
  server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "s1");
    // The order of these tests matters: initialize also has an "id", so it must be matched before
    // the check that singles out notifications. What is left over is the tools/list request, with
    // id 1.
    if (req.body.find("\"initialize\"") != std::string::npos) {
      res.set_content(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25"}})", "application/json");
    } else if (req.body.find("\"id\"") == std::string::npos) {
      res.status = 202;
    } else {
      res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
    }
  });
  // The server's own stream: one request of the server's, then open until
  // the proxy closes it. Its flag outlives the test: the server's threads
  // may still run the provider.
  const auto closed = std::make_shared<std::atomic<bool>>(false);
  server.http().Get("/mcp", [closed](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [closed](size_t offset, httplib::DataSink& sink) {
      // offset counts the bytes already written, so it is 0 only until the event has gone out.
      // Later calls write nothing and return true, which keeps the stream open; returning false
      // ends it.
      if (offset == 0) {
        const std::string event = "id: g1\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"s-1\",\"method\":\"roots/list\"}\n\n";
        sink.write(event.data(), event.size());
        return true;
      }
      // Keeps the provider from spinning while the stream idles.
      std::this_thread::sleep_for(20ms);
      return !*closed;
    });
  });
  start();
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"),
            R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25"}})");
  // A notification gets no reply, so it is written without exchange(), which would wait for a
  // line. The next line out is then the server's own request, and reading it before tools/list is
  // sent keeps the two from being mixed up.
  proxy->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  EXPECT_EQ(proxy->readLine(10s), R"({"jsonrpc":"2.0","id":"s-1","method":"roots/list"})");
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The server still holds its stream open here, as the flag is set only afterwards. The proxy
  // therefore has to finish without waiting for the server to end it.
  EXPECT_EQ(finish(), "");
  *closed = true;

  const auto posts = requestsWith(server, "POST");
  // These are initialize, the notification and tools/list. The test never answers the server's s-1
  // request, so there is no fourth POST.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_FALSE(posts[0].hasHeader("MCP-Protocol-Version"));  // initialize itself
  EXPECT_EQ(posts[1].header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(posts[2].header("MCP-Protocol-Version"), "2025-11-25");
  const auto gets = requestsWith(server, "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(gets[0].header("Mcp-Session-Id"), "s1");
  EXPECT_EQ(gets[0].header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer tok");
}

TEST_F(ProxyRelay, AServerWithoutAStreamOfItsOwnIsNotAskedAgain) {
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  server.http().Get("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
  start();
  proxy->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  // Waiting for the first GET makes the pause below start after the refusal was asked for, so a
  // second attempt would fall inside it.
  ASSERT_TRUE(eventually([&] { return requestsWith(server, "GET").size() == 1; }));
  std::this_thread::sleep_for(1500ms);  // longer than the wait before a stream is opened again
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(requestsWith(server, "GET").size(), 1u);
  // A 405 here is an ordinary answer, so the proxy must not report it as an error.
  EXPECT_EQ(proxy->stderrText(), "");
}

TEST_F(ProxyRelay, AResponseStreamThatEndsEarlyIsResumedFromItsLastEventId) {
  // Each tools/call stream sends an event with an id and a retry time, then
  // ends; the GET that resumes it brings the response, or ends again.
  std::atomic<int> emptyResumes{0};  // how many resumes end without anything
  std::atomic<int> resumes{0};
  server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("\"id\"") == std::string::npos) {
      res.status = 202;
      return;
    }
    res.set_content("id: p1\nretry: 200\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
                    "text/event-stream");
  });
  server.http().Get("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    // A GET without this header asks for the server's own stream, not for a resume. It is refused
    // before the counter, so resumes counts resumptions alone.
    if (req.get_header_value("Last-Event-ID").empty()) {
      res.status = 405;
      return;
    }
    // With emptyResumes at 0 the first resume gives 0 < 0, which is false, and brings the
    // response. At 100 the counts 0, 1 and 2 all pass, so each of the three attempts comes back
    // empty.
    if (resumes++ < emptyResumes) {
      // A line that starts with a colon is an event stream comment: it delivers no event and no
      // new id.
      res.set_content(": nothing yet\n\n", "text/event-stream");
      return;
    }
    res.set_content("id: p2\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"done\":true}}\n\n", "text/event-stream");
  });
  start();
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})";
  // Taken before the POST, so the measured time can only be longer than the proxy's wait, never
  // shorter.
  const auto sentAt = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(call), R"({"jsonrpc":"2.0","method":"notifications/progress"})");
  EXPECT_EQ(proxy->readLine(10s), R"({"jsonrpc":"2.0","id":7,"result":{"done":true}})");
  EXPECT_GE(std::chrono::steady_clock::now() - sentAt, 200ms);  // the stream's retry time
  const auto gets = requestsWith(server, "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Last-Event-ID"), "p1");

  // Resumes that bring nothing new, three in a row: the call fails, and
  // the assistant can send it again.
  resumes = 0;
  // Any number above three would do: the proxy must give up before the server would send the
  // response.
  emptyResumes = 100;
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})"),
            R"({"jsonrpc":"2.0","method":"notifications/progress"})");
  EXPECT_EQ(proxy->readLine(10s), errorReply("8", "the server's event stream ended before the response"));
  EXPECT_EQ(resumes, 3);
  EXPECT_EQ(finish(), "");
}

// With no event id there is nothing to put in Last-Event-ID, so the call fails without a single
// GET.
TEST_F(ProxyRelay, AResponseStreamWithoutEventIdsThatEndsEarlyFails) {
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n", "text/event-stream");
  });
  start();
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})"),
            R"({"jsonrpc":"2.0","method":"notifications/progress"})");
  EXPECT_EQ(proxy->readLine(10s), errorReply("3", "the server's event stream ended before the response"));
  EXPECT_EQ(finish(), "");
  EXPECT_TRUE(requestsWith(server, "GET").empty());
}

TEST_F(ProxyRelay, StatelessMessagesCarryTheirHeadersAndNoSession) {
  server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "s1");  // held for the session revisions only
    if (req.body.find("tools/list") != std::string::npos) {
      // The two tools differ in the type of the parameter marked x-mcp-header: a number in bad, a
      // string in sql. The proxy is expected to drop the first and keep the second.
      res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
                      R"({"name":"bad","inputSchema":{"properties":{"n":{"type":"number","x-mcp-header":"N"}}}},)"
                      R"({"name":"sql","inputSchema":{"properties":{"region":{"type":"string","x-mcp-header":"Region"}}}}]}})",
                      "application/json");
    } else {
      res.set_content(R"({"jsonrpc":"2.0","id":2,"result":{}})", "application/json");
    }
  });
  start();
  // Sent without kMeta, so the proxy is handed a session id before the stateless messages;
  // otherwise its absence from them would prove little. The reply's id 2 does not match the
  // request's 0 and is expected through unchanged.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The expected keys are in alphabetical order, unlike the server's, because a list with a tool
  // removed is written anew, not relayed as it came.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + kMeta + "}}"),
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"inputSchema":{"properties":{"region":{"type":"string","x-mcp-header":"Region"}}},"name":"sql"}]}})");
  // Must follow tools/list: only the listed schema says that region belongs in a header, the call
  // itself does not.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sql","arguments":{"region":"北京"},)" +
                     kMeta + "}}"),
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(finish(), "");

  const auto posts = requestsWith(server, "POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].header("Mcp-Method"), "tools/list");
  EXPECT_EQ(posts[1].header("MCP-Protocol-Version"), "2026-07-28");
  EXPECT_FALSE(posts[1].hasHeader("Mcp-Session-Id"));
  EXPECT_EQ(posts[2].header("Mcp-Method"), "tools/call");
  EXPECT_EQ(posts[2].header("Mcp-Name"), "sql");
  // The value is not ASCII, so it travels as base64 of its UTF-8 bytes: E5 8C 97 gives 5YyX and E4
  // BA AC gives 5Lqs.
  EXPECT_EQ(posts[2].header("Mcp-Param-Region"), "=?base64?5YyX5Lqs?=");
  EXPECT_FALSE(posts[2].hasHeader("Mcp-Session-Id"));
  EXPECT_NE(proxy->stderrText().find("[proxy] tool bad left out of tools/list: "), std::string::npos)
      << proxy->stderrText();
}

TEST_F(ProxyRelay, TheServersOwnJsonRpcErrorsReachTheAssistantAsTheyCame) {
  // Serves as both the server's body and the expected output, so the relay has to be exact to the
  // byte.
  const std::string refused =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"]}}})";
  server.http().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("\"id\":1") != std::string::npos) {
      res.status = 400;
      res.set_content(refused, "application/json");
    } else if (req.body.find("\"id\":2") != std::string::npos) {
      res.status = 400;  // an error for another message: not this one's
      res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad"}})", "application/json");
    } else if (req.body.find("\"id\":3") != std::string::npos) {
      res.status = 404;  // over several lines: written in one
      res.set_content("{\n \"jsonrpc\": \"2.0\",\n \"id\": 3,\n \"error\": {\"code\": -32601, \"message\": \"Method not found\"}\n}\n",
                      "application/json");
    } else {
      // The body is an error for this very id, yet the assistant is to get the sign-in message:
      // for a 401 the status decides, not the body.
      res.status = 401;
      res.set_content(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"Unauthorized"}})", "application/json");
    }
  });
  start();
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})"), refused);
  // The null id does not match 2, so the proxy answers with an error of its own that quotes the
  // status and the body, escaped to fit in a JSON string.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":2,"method":"x"})"),
            errorReply("2", R"(server error (400): {\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"bad\"}})"));
  // Messages to the assistant are one per line, so the multi-line body is written again on one,
  // which also sorts its keys.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":3,"method":"y"})"),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":4,"method":"z"})"), errorReply("4", kSignIn));
  EXPECT_EQ(finish(), "");
}

}  // namespace
}  // namespace wistmoor::test
