// The application's MCP client against real HTTP servers on 127.0.0.1: what
// it sends, how it reads the replies, the one renewal and retry on 401, the
// session id and the health-check log lines; checks that end whatever the
// server does, redirects, and connections kept between checks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/app_controller_rig.h"
#include "tests/support/raw_http_server.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using test::ControllerRig;
using test::ScriptedMcpServer;
using test::ScriptedReply;

// Client::call puts these params in each request, and the request-body test compares them with
// what arrives at the server.
const nlohmann::json kParams = {{"protocolVersion", "2025-03-26"}};
// A successful reply with the fixed id 1. The client picks an id between 1 and 99999 for a call,
// so the tests that use this reply also depend on a reply being accepted when its id is not the
// request's.
const std::string kReply = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// A controller created signed out (so it sends nothing by itself), then
// signed in with token T1.
struct Client {
  // Limits that are left out keep their defaults, so a test can shorten one by name, as in {.call
  // = 400ms}, without touching the others.
  explicit Client(const std::string& serverUrl, StatusBarController::Timeouts timeouts = {}) : rig(serverUrl) {
    rig.create(timeouts);
    rig.rig.keychain.setAccessToken("T1");
  }
  // Returns the parsed reply. The result is nullopt when no reply came, when the status or the
  // body rules out parsing, and when nothing could be sent.
  std::optional<nlohmann::json> call(const std::string& method = "initialize") {
    return rig.controller->mcpClient().mcpCall(method, kParams);
  }
  std::vector<std::string> log() const { return rig.healthLog.lines(); }
  ControllerRig rig;
};

// The header lines the client chose, without those libcurl always writes.
std::vector<std::string> ownHeaders(const std::vector<std::string>& lines) {
  std::vector<std::string> own;
  for (const auto& line : lines)
    if (!line.starts_with("Host:") && !line.starts_with("Content-Length:") && line != "Accept: */*")
      own.push_back(line);
  return own;
}

TEST(McpClient, SendsItsHeadersInOrderAndCompactBodies) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // This one reply answers all three requests, so the client holds s-1 from the first call on.
  // Content-Length is computed from the body, since a wrong length would cut the JSON short or
  // leave the client waiting for more.
  test::RawHttpServer server("HTTP/1.1 200 OK\r\nMcp-Session-Id: s-1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  Client client(server.url());
  client.call();
  client.call();
  EXPECT_TRUE(client.rig.controller->mcpClient().mcpNotify("notifications/initialized"));

  auto requests = server.headerLines();
  ASSERT_EQ(requests.size(), 3u);
  // No session id here, as the server has not handed one out yet; the second request is the first
  // that can carry s-1.
  EXPECT_EQ(ownHeaders(requests[0]), (std::vector<std::string>{"Authorization: Bearer T1",
                                                                "Content-Type: application/json",
                                                                "Accept: text/event-stream, application/json"}));
  EXPECT_EQ(ownHeaders(requests[1]),
            (std::vector<std::string>{"Authorization: Bearer T1", "Content-Type: application/json",
                                      "Accept: text/event-stream, application/json", "Mcp-Session-Id: s-1"}));
  // The notification carries the session id as a call does but sets no Accept of its own, so only
  // libcurl's default was sent and ownHeaders has dropped it.
  EXPECT_EQ(ownHeaders(requests[2]), (std::vector<std::string>{"Authorization: Bearer T1",
                                                                "Content-Type: application/json",
                                                                "Mcp-Session-Id: s-1"}));
}

// A stateless request names its revision and method in headers that match
// its body, carries no session id although one is held, and takes none from
// its reply.
TEST(McpClient, AStatelessRequestCarriesTheRevisionsHeadersAndMetaAndNoSession) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // Each reply gets its own session id, so the id the client holds tells which reply it came from:
  // s-1 for the handshake, s-2 if the stateless reply had been taken.
  auto reply = [&](const std::string& session) {
    return "HTTP/1.1 200 OK\r\nMcp-Session-Id: " + session + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The launch's statistics fetch takes the first reply.
  test::RawHttpServer server(std::vector<std::string>{reply("s-0"), reply("s-1"), reply("s-2")});
  Client client(server.url());
  ASSERT_TRUE(client.call());
  // An id must be held at this point; otherwise the absence of Mcp-Session-Id from the stateless
  // request would prove nothing.
  ASSERT_EQ(client.rig.controller->mcpClient().mcpSessionId(), "s-1");
  auto result = client.rig.controller->mcpClient().mcpCall("server/discover", nlohmann::json::object(),
                                                        McpClient::Framing::Stateless);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, nlohmann::json::parse(body));
  EXPECT_EQ(client.rig.controller->mcpClient().mcpSessionId(), "s-1") << "the stateless reply's id is not taken";

  // Three replies are scripted but two requests are listed: the statistics fetch that used up s-0
  // is not among them, so index 1 is the stateless request.
  auto requests = server.headerLines();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ownHeaders(requests[1]),
            (std::vector<std::string>{"Authorization: Bearer T1", "Content-Type: application/json",
                                      "Accept: text/event-stream, application/json",
                                      "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: server/discover"}));
  EXPECT_EQ(client.log().back(), "[HealthCheck] server/discover: HTTP 200 body=" + body);
}

TEST(McpClient, RequestBodyHasFourMembersAndARandomIdNotificationTwo) {
  ScriptedMcpServer server;
  server.queue({200, kReply});
  Client client(server.baseUrl());
  client.call("tools/list");
  client.rig.controller->mcpClient().mcpNotify("notifications/initialized");
  auto requests = server.mcpRequests();
  ASSERT_EQ(requests.size(), 2u);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_EQ(body["method"], "tools/list");
  EXPECT_EQ(body["params"], kParams);
  ASSERT_TRUE(body["id"].is_number_integer());
  EXPECT_GE(body["id"].get<int>(), 1);
  EXPECT_LE(body["id"].get<int>(), 99999);
  // dump() without an indent adds no white space and sorts the keys, so this equality also fixes
  // the member order: id, jsonrpc, method, params.
  EXPECT_EQ(requests[0].body, body.dump());  // compact
  // Without an id it is a notification in JSON-RPC terms, and params is left out altogether rather
  // than sent empty.
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// The same JSON-RPC error is parsed under 400 and 404 but not under 500, so the status decides and
// not the body. Logging follows another rule: the body of the 500 is logged as well, while the one
// that is not valid UTF-8 appears as "(no body)".
TEST(McpClient, StatusesDecideWhatIsParsedAndLogged) {
  const std::string error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})";
  struct Case {
    const char* name;
    ScriptedReply reply;
    // nullopt means that mcpCall must return nothing, whatever the body holds.
    std::optional<std::string> result;
    std::string line;
  };
  const Case cases[] = {
      {"200 event stream", {200, "event: message\ndata: " + kReply + "\n\n", "text/event-stream"}, kReply,
       // The body's line ends are escaped: the log line stays one line.
       "[HealthCheck] initialize: HTTP 200 body=event: message\\x0Adata: " + kReply + "\\x0A\\x0A"},
      {"202 empty", {202, ""}, std::nullopt, "[HealthCheck] initialize: HTTP 202 body="},
      {"404 with a JSON-RPC error", {404, error}, error, "[HealthCheck] initialize: HTTP 404 body=" + error},
      {"400 with a JSON-RPC error", {400, error}, error, "[HealthCheck] initialize: HTTP 400 body=" + error},
      {"500 with the same body", {500, error}, std::nullopt, "[HealthCheck] initialize: HTTP 500 body=" + error},
      {"invalid UTF-8", {200, "{\"result\":\"\xff\"}"}, std::nullopt,
       "[HealthCheck] initialize: HTTP 200 body=(no body)"},
  };
  // Each case gets a new server and client, so the log must hold exactly one line and the server
  // exactly one request.
  for (const auto& c : cases) {
    ScriptedMcpServer server;
    server.queue(c.reply);
    Client client(server.baseUrl());
    auto result = client.call();
    EXPECT_EQ(result.has_value(), c.result.has_value()) << c.name;
    // A mismatch has been reported just above; comparing only when both hold a value avoids
    // dereferencing an empty optional.
    if (result && c.result) {
      EXPECT_EQ(*result, nlohmann::json::parse(*c.result)) << c.name;
    }
    EXPECT_EQ(client.log(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(server.mcpRequests().size(), 1u) << c.name;
  }
}

TEST(McpClient, NotifyIsTrueFor2xxAnd3xxAndLogsTheStatus) {
  // The 302 has no Location header, so there is nothing to follow and it stays the final status.
  // It counts as delivered because 302 is below 400.
  for (int status : {202, 200, 302, 400, 401, 500}) {
    ScriptedMcpServer server;
    server.queue({status, ""});
    Client client(server.baseUrl());
    EXPECT_EQ(client.rig.controller->mcpClient().mcpNotify("notifications/initialized"), status < 400)
        << status;
    EXPECT_EQ(client.log(),
              std::vector<std::string>{"[HealthCheck] notify notifications/initialized: HTTP " + std::to_string(status)});
    EXPECT_EQ(server.mcpRequests().size(), 1u) << "no renewal on 401";
  }
}

TEST(McpClient, A401IsRenewedOnceAndRetriedWithTheSameBodyAndTheNewToken) {
  ScriptedMcpServer server;
  // The two replies carry different session ids, so the id stored at the end shows which of them
  // was read.
  server.queue({401, R"({"error":"invalid_token"})", "application/json", {{"Mcp-Session-Id", "from-401"}}});
  server.queue({200, kReply, "application/json", {{"Mcp-Session-Id", "from-retry"}}});
  Client client(server.baseUrl());
  client.rig.rig.keychain.setRefreshToken("R1");
  // The renewal goes to the rig's remote and not to the MCP server, which therefore sees just the
  // two calls, first with T1 and then with T2.
  client.rig.rig.remote.replyToToken(200, R"({"access_token":"T2"})");

  auto result = client.call();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, nlohmann::json::parse(kReply));
  auto requests = server.mcpRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);  // the same id too
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer T1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer T2");
  // The 401's session id is kept, but not sent on the retry; the retry's
  // own is never read.
  EXPECT_FALSE(requests[1].hasHeader("Mcp-Session-Id"));
  EXPECT_EQ(client.rig.controller->mcpClient().mcpSessionId(), "from-401");
  EXPECT_EQ(client.log(), (std::vector<std::string>{
                              "[HealthCheck] initialize: HTTP 401 body={\"error\":\"invalid_token\"}",
                              "[HealthCheck] initialize: 401, refreshing token...",
                              "[HealthCheck] initialize: retry HTTP 200 body=" + kReply}));
  ASSERT_EQ(client.rig.rig.remote.tokenRequests().size(), 1u);
}

// Each case starts with a 401; what varies is the renewal's status and the answer to the retry.
// There is one renewal in each case, even when the retry gets a 401 again: that second body is
// parsed and returned instead of starting another round.
TEST(McpClient, The401PathsEndAsTheirLogLinesSay) {
  const std::string error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"no"}})";
  const std::string first = "[HealthCheck] initialize: HTTP 401 body=" + error;
  const std::string refreshing = "[HealthCheck] initialize: 401, refreshing token...";
  struct Case {
    const char* name;
    // The answer to the second request. It stays unused in the case where the renewal signs out,
    // since no second request is sent.
    ScriptedReply retry;
    int tokenStatus;  // the renewal's reply; 400 signs the user out
    bool resultExpected;
    std::vector<std::string> lines;
    // How many requests reach the MCP server: 1 if there was no retry, otherwise 2.
    std::size_t requests;
  };
  const Case cases[] = {
      {"401 twice: the second body is parsed", {401, error}, 200, true,
       {first, refreshing, "[HealthCheck] initialize: retry HTTP 401 body=" + error}, 2},
      {"retry answered 503", {503, "busy"}, 200, false,
       {first, refreshing, "[HealthCheck] initialize: retry HTTP 503 body=busy"}, 2},
      {"renewal signs out: no token, no retry", {200, kReply}, 400, false,
       {first, refreshing, "[HealthCheck] initialize: refresh failed, no new token"}, 1},
      {"retry gets no reply in time", {200, kReply, "application/json", {}, 1500ms}, 200, false,
       {first, refreshing, "[HealthCheck] initialize: retry network error"}, 2},
  };
  for (const auto& c : cases) {
    ScriptedMcpServer server;
    server.queue({401, error});
    server.queue(c.retry);
    // The last case holds the retry's reply back for 1500 ms, well past this limit of 400 ms,
    // while its first 401 comes without delay. The timeout therefore hits the retry and not the
    // first request.
    Client client(server.baseUrl(), {.call = 400ms});
    client.rig.rig.keychain.setRefreshToken("R1");
    client.rig.rig.remote.replyToToken(c.tokenStatus, c.tokenStatus == 200 ? R"({"access_token":"T2"})" : R"({"error":"invalid_grant"})");
    auto result = client.call();
    EXPECT_EQ(result.has_value(), c.resultExpected) << c.name;
    if (result) {
      EXPECT_EQ(*result, nlohmann::json::parse(error)) << c.name;
    }
    EXPECT_EQ(client.log(), c.lines) << c.name;
    EXPECT_EQ(server.mcpRequests().size(), c.requests) << c.name;
    EXPECT_EQ(client.rig.rig.remote.tokenRequests().size(), 1u) << c.name;
  }
}

TEST(McpClient, NoReplyInTimeIsANetworkErrorWithoutRetry) {
  ScriptedMcpServer server;
  server.queue({200, kReply, "application/json", {}, 1500ms});
  // Both limits are 300 ms against a reply that takes 1500 ms, so the call gives up long before
  // the server answers, and the notification has its own limit to run into.
  Client client(server.baseUrl(), {.call = 300ms, .notify = 300ms});
  EXPECT_FALSE(client.call());
  EXPECT_EQ(client.log(), std::vector<std::string>{"[HealthCheck] initialize: network error"});
  EXPECT_FALSE(client.rig.controller->mcpClient().mcpNotify("notifications/initialized"));
  EXPECT_EQ(client.log().size(), 1u) << "a notification without a reply logs nothing";
  // One request for the call and one for the notification: unlike a 401, a timeout does not lead
  // to a second attempt.
  EXPECT_EQ(server.mcpRequests().size(), 2u);
}

TEST(McpClient, SessionIdComesFromEveryFirstReplyThatCarriesIt) {
  ScriptedMcpServer server;
  Client client(server.baseUrl());
  // Queues one reply and returns the session id sent by the call after it, or nullopt if that
  // request has no such header. One client serves all the steps, so each expectation builds on the
  // id left by the step before, and the steps cannot be reordered.
  auto sentWith = [&](ScriptedReply reply) {
    server.queue(std::move(reply));
    client.call();
    client.call();  // shows what the next request carries
    auto requests = server.mcpRequests();
    return requests.back().hasHeader("Mcp-Session-Id") ? std::optional(requests.back().header("Mcp-Session-Id"))
                                                       : std::nullopt;
  };
  EXPECT_EQ(sentWith({200, kReply}), std::nullopt);
  // The body of a 500 is not parsed, yet its session id is taken. The name is in lower case here
  // and still matches, as HTTP header names ignore case.
  EXPECT_EQ(sentWith({500, "down", "text/plain", {{"mcp-session-id", "from-500"}}}), "from-500");
  EXPECT_EQ(sentWith({404, kReply}), "from-500") << "a reply without the header keeps it";

  server.queue({202, "", "application/json", {{"Mcp-Session-Id", "from-notify"}}});
  client.rig.controller->mcpClient().mcpNotify("notifications/initialized");
  EXPECT_EQ(client.rig.controller->mcpClient().mcpSessionId(), "from-500") << "notifications never change it";
}

// Raw replies: one whose session id is present but empty, one whose id
// could never be sent back.
std::string rawReply(const std::string& sessionHeader) {
  // The caller passes the whole header line without its line end, so the exact bytes of the value,
  // such as a CR in its middle, reach the client as written.
  return "HTTP/1.1 200 OK\r\n" + sessionHeader + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kReply.size()) + "\r\n\r\n" + kReply;
}

TEST(McpClient, AnEmptySessionIdIsStoredAndSentEmpty) {
  test::RawHttpServer server(rawReply("Mcp-Session-Id: "));
  Client client(server.url());
  EXPECT_TRUE(client.call());
  // Present but empty differs from absent: the stored value is an empty string and not nullopt,
  // and that is why the next request has the header at all.
  EXPECT_EQ(client.rig.controller->mcpClient().mcpSessionId(), "");
  EXPECT_TRUE(client.call());
  auto requests = server.headerLines();
  ASSERT_EQ(requests.size(), 2u);
  // libcurl takes "Name:" with nothing after it as an order to leave the header out, and sends an
  // empty one only when given "Name;". Building the line in the usual way would therefore lose the
  // header here.
  EXPECT_EQ(ownHeaders(requests[1]).back(), "Mcp-Session-Id:");
}

TEST(McpClient, ASessionIdThatCouldNotBeSentBackIsNotTaken) {
  // The value has a bare CR between "ab" and "cd". Only the id is refused: the body still counts
  // as a reply, both calls succeed, and no shortened form such as "ab" is stored or sent.
  test::RawHttpServer server(rawReply("Mcp-Session-Id: ab\rcd"));
  Client client(server.url());
  EXPECT_TRUE(client.call());
  EXPECT_TRUE(client.call()) << "the next request still goes out";
  EXPECT_EQ(client.rig.controller->mcpClient().mcpSessionId(), std::nullopt);
  auto requests = server.headerLines();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& line : requests[1]) EXPECT_FALSE(line.starts_with("Mcp-Session-Id")) << line;
}

TEST(McpClient, NothingIsSentWithoutATokenOrAUrl) {
  ScriptedMcpServer server;
  {
    Client client(server.baseUrl());
    // The constructor has signed in with T1, so the token has to be taken away again to test its
    // absence.
    client.rig.rig.keychain.setAccessToken(std::nullopt);
    EXPECT_FALSE(client.call());
    EXPECT_FALSE(client.rig.controller->mcpClient().mcpNotify("notifications/initialized"));
    EXPECT_TRUE(client.log().empty());
  }
  {
    // Here the token is present and the URL alone stops the request, so each block tests one
    // condition. The empty logs show that not sending is kept apart from a network error, which a
    // call would log.
    Client client("not a url");
    EXPECT_FALSE(client.call());
    EXPECT_FALSE(client.rig.controller->mcpClient().mcpNotify("notifications/initialized"));
    EXPECT_TRUE(client.log().empty());
  }
  EXPECT_TRUE(server.mcpRequests().empty());
}

TEST(McpClient, BaseUrlIsUsedExactlyAsStored) {
  ScriptedMcpServer server;
  server.queue({200, kReply});
  // The client appends "/mcp" to the stored URL as it stands, so the slash added here gives the
  // path "//mcp". Slashes are not merged, and the getter returns the URL with its trailing slash.
  Client client(server.baseUrl() + "/");
  EXPECT_TRUE(client.call());
  auto requests = server.mcpRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "//mcp");
  EXPECT_EQ(client.rig.controller->mcpClient().mcpServerURL(), server.baseUrl() + "/");
}

// Runs one health check as the 60 s timer would, to its end.
void check(Client& client) {
  // checkHealth() starts the check and settle() runs the loop until the work is done, so a caller
  // can read the verdict and the log right afterwards.
  client.rig.controller->checkHealth();
  client.rig.loop().settle();
}

// Answers a request with a JSON-RPC id by kReply, a notification by 202.
void answerNormally(const httplib::Request& req, httplib::Response& res) {
  // Searching the text is enough because the client writes compact JSON, with an "id" member in
  // calls and none in notifications.
  if (req.body.find("\"id\"") == std::string::npos) {
    res.status = 202;
  } else {
    res.set_content(kReply, "application/json");
  }
}

TEST(HealthCheckBounds, ACheckEndsWhateverTheServerSendsAndTheNextOneRuns) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> stuck;
  };
  const Case cases[] = {
      {"an event stream that never ends",
       [](httplib::Response& res) {
         // Sends 14 bytes every 100 ms, so the connection is never idle for long and a limit on
         // silence alone would not end the call. The result of write() is passed on so that the
         // stream stops once the client has hung up.
         res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
           std::this_thread::sleep_for(100ms);
           return sink.write(": keep-alive\n\n", 14);
         });
       }},
      {"a 100 MiB body",
       [](httplib::Response& res) {
         // Announces 104857600 bytes and sends them in pieces of at most 1 MiB; std::min keeps the
         // last piece within what is still wanted. The block is static so that it is not built
         // anew for each piece.
         res.set_content_provider(100u << 20, "application/json", [](size_t, size_t length, httplib::DataSink& sink) {
           static const std::string block(1u << 20, ' ');
           return sink.write(block.data(), std::min(length, block.size()));
         });
       }},
  };
  for (const auto& c : cases) {
    // The test thread sets this while the server's handler reads it on another thread, hence the
    // atomic.
    std::atomic<bool> recovered{false};
    test::ScriptedServer server;
    server.http().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
      if (recovered) return answerNormally(req, res);
      c.stuck(res);
    });
    // callTotal is far below call, so a check that ends in under 5 s did not have to wait for the
    // longer limit.
    Client client(server.url(), {.call = 5s, .callTotal = 700ms});
    const auto started = std::chrono::steady_clock::now();
    check(client);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    EXPECT_FALSE(client.rig.controller->isCheckingHealth()) << c.name;
    EXPECT_EQ(client.rig.controller->mcpServerReachable(), false) << c.name;
    EXPECT_EQ(client.log(), std::vector<std::string>{"[HealthCheck] initialize: network error"}) << c.name;

    // The same client checks again: the transfer that was broken off must not leave anything
    // behind that blocks or spoils the next check.
    recovered = true;
    check(client);
    EXPECT_EQ(client.rig.controller->mcpServerReachable(), true) << c.name;
  }
}

TEST(McpClientRedirects, TheEndpointMovedKeepsTheRequest) {
  // These two statuses require the same method and body at the new address, whereas after a 303 a
  // client goes on with a GET.
  for (int status : {307, 308}) {
    test::ScriptedServer server;
    server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/mcp/", status);
      // The redirect carries an id of its own, different from s-final, so the test can tell that
      // the stored id comes from the last reply and not from the hop.
      res.set_header("Mcp-Session-Id", "from-redirect");
    });
    server.http().Post("/mcp/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Mcp-Session-Id", "s-final");
      res.set_content(kReply, "application/json");
    });
    Client client(server.url());
    auto result = client.call();
    ASSERT_TRUE(result) << status;
    EXPECT_EQ(*result, nlohmann::json::parse(kReply)) << status;
    // A single line with the final status: the redirect in between is not logged.
    EXPECT_EQ(client.log(), std::vector<std::string>{"[HealthCheck] initialize: HTTP 200 body=" + kReply}) << status;
    EXPECT_EQ(client.rig.controller->mcpClient().mcpSessionId(), "s-final") << status;
    auto requests = server.requests();
    std::erase_if(requests, [](const auto& r) { return r.method != "POST"; });  // the statistics' GET
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1].path, "/mcp/") << status;
    EXPECT_EQ(requests[1].method, "POST") << status;
    EXPECT_EQ(requests[1].body, requests[0].body) << status;
    // The token goes along because the new path is on the same host and port.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer T1") << status;
  }
}

// A 307 elsewhere would resend the request there: it is not followed, and
// counts as no reply, as a loop does.
TEST(McpClientRedirects, AnotherOriginOrALoopIsNoReply) {
  test::ScriptedServer elsewhere;
  // This server would answer normally if asked, so following the redirect would make call()
  // succeed and be noticed.
  elsewhere.http().Post("/mcp", answerNormally);
  test::ScriptedServer server;
  std::atomic<bool> loop{false};
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    // The first pass points to the other server, whose port makes it another origin. The second
    // points back to this same address, which redirects again until the client gives up.
    res.set_redirect(loop ? server.url("/mcp") : elsewhere.url("/mcp"), 307);
  });
  Client client(server.url());
  for (bool looping : {false, true}) {
    loop = looping;
    EXPECT_FALSE(client.call()) << looping;
    EXPECT_EQ(client.log().back(), "[HealthCheck] initialize: network error") << looping;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The session id belongs to the server that handed it out. A second server
// on 127.0.0.1 (another origin) where the check's notification (303, then a
// GET) and its DELETE (307) are sent: it gets neither the id nor the token.
TEST(McpClientRedirects, TheSessionIdStaysWithItsOrigin) {
  test::ScriptedServer elsewhere;
  auto answerWithItsOwnSession = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "from-elsewhere");
    res.set_content(kReply, "application/json");
  };
  elsewhere.http().Get("/mcp", answerWithItsOwnSession);
  elsewhere.http().Delete("/mcp", answerWithItsOwnSession);
  test::ScriptedServer server;
  // Besides initialize, a check sends the notification and, with a session id held, a DELETE.
  // initialize is answered here with s-home, so there is an id that could be carried along when
  // the other two are redirected.
  server.http().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("notifications/initialized") != std::string::npos)
      return res.set_redirect(elsewhere.url("/mcp"), 303);
    res.set_header("Mcp-Session-Id", "s-home");
    res.set_content(kReply, "application/json");
  });
  server.http().Delete("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method, so the other server sees a DELETE. Unlike the POST in the test
    // before, this request is followed to the other origin, but without the id and the token.
    res.set_redirect(elsewhere.url("/mcp"), 307);
  });
  test::ControllerRig rig(server.url());
  rig.create();
  rig.signInAs("ada@example.com");
  rig.controller->checkHealth();
  rig.loop().settle();

  auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 2u) << "the notification's GET and the DELETE";
  EXPECT_EQ(away[0].method, "GET");
  EXPECT_EQ(away[1].method, "DELETE");
  for (const auto& request : away) {
    EXPECT_FALSE(request.hasHeader("Mcp-Session-Id")) << request.method;
    EXPECT_FALSE(request.hasHeader("Authorization")) << request.method;
  }
  // Neither redirect changes the verdict: the server counts as reachable.
  EXPECT_EQ(rig.controller->mcpServerReachable(), true);
}

// A handshake whose request was sent on to another origin (302, then a GET):
// the id in that origin's reply is not this server's, so it is neither
// stored nor sent here with the token; a later reply from the server itself
// still sets it.
TEST(McpClientRedirects, ASessionIdFromAnotherOriginIsNotTaken) {
  test::ScriptedServer elsewhere;
  // The 302 turns the client's POST into a GET, so this is the method the other server has to
  // answer.
  elsewhere.http().Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "from-elsewhere");
    res.set_content(kReply, "application/json");
  });
  test::ScriptedServer server;
  std::atomic<bool> moved{true};
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    if (moved) return res.set_redirect(elsewhere.url("/mcp"), 302);
    res.set_header("Mcp-Session-Id", "s-home");
    res.set_content(kReply, "application/json");
  });
  Client client(server.url());
  EXPECT_TRUE(client.call()) << "the reply itself is read";
  EXPECT_EQ(client.rig.controller->mcpClient().mcpSessionId(), std::nullopt);
  // Of the three POSTs this server receives, the first is redirected, the second is answered here
  // and must still go out without an id, and the third carries s-home from the second's reply.
  moved = false;
  EXPECT_TRUE(client.call());
  EXPECT_EQ(client.rig.controller->mcpClient().mcpSessionId(), "s-home");
  EXPECT_TRUE(client.call());
  auto requests = server.requests();
  // The statistics' GET is removed because it would shift the indexes used below.
  std::erase_if(requests, [](const auto& r) { return r.method != "POST"; });
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[1].hasHeader("Mcp-Session-Id"));
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s-home");
}

TEST(StatsFetch, FollowsARedirect) {
  test::ScriptedServer server;
  server.http().Get("/api/stats", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/api/v2/stats", 302);
  });
  server.http().Get("/api/v2/stats", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"articles":{"topics":8,"projects":3},"skills":{"total":5},"news":{"latest_date":"2025-07-30"}})",
                    "application/json");
  });
  test::ControllerRig rig(server.url());
  // create() alone sets off the statistics fetch, with no sign-in, and the result can be read once
  // it returns.
  rig.create();
  // The values are, in order, topics, projects, the skills total and the latest news date, as
  // served at the address the redirect leads to.
  EXPECT_EQ(rig.controller->stats(), (KnowledgeStats{8, 3, 5, "2025-07-30"}));
}

TEST(McpClientConnections, ChecksReuseOneConnection) {
  ScriptedMcpServer server;
  server.queue({200, kReply});
  Client client(server.baseUrl());
  // Two checks: the test server ends a connection after its fifth request.
  for (int i = 0; i < 2; ++i) check(client);
  auto requests = server.mcpRequests();
  ASSERT_EQ(requests.size(), 4u) << "initialize and its notification, twice";
  // remotePort is the client's end of the connection. A new connection would normally come from
  // another port, so equal ports mean that all four requests shared one.
  for (const auto& request : requests) EXPECT_EQ(request.remotePort, requests[0].remotePort);
}

}  // namespace
}  // namespace wistmoor
