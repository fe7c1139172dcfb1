// Runs the built wistmoor-proxy against a scripted HTTP server on 127.0.0.1,
// with its token and device items in the real keyring of the test session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/keyring_items.h"
#include "tests/support/proxy_fixture.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/scripted_server.h"

namespace wistmoor::test {
namespace {

// True once `condition` holds, polling for up to 10 s.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Answers every request with an event stream in two parts: `first` at once,
// `rest` only when the test says so, the stream held open in between.
class TwoPartStream {
 public:
  TwoPartStream(ScriptedServer& server, std::string type, std::string first, std::string rest)
      : first_(std::move(first)), rest_(std::move(rest)) {
    server.http().Post("/mcp", [this, type](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(type, [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        ++serving_;
        lock.unlock();
        sink.write(first_.data(), first_.size());
        lock.lock();
        firstSent_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return restWanted_; });
        lock.unlock();
        sink.write(rest_.data(), rest_.size());
        sink.done();
        lock.lock();
        --serving_;
        changed_.notify_all();
        return true;
      });
    });
  }
  // A test that failed half-way leaves no server thread waiting on this.
  ~TwoPartStream() {
    sendRest();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return serving_ == 0; });
  }
  // The first part has been handed to the connection.
  void waitUntilFirstSent() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return firstSent_; });
  }
  void sendRest() {
    std::lock_guard lock(mutex_);
    restWanted_ = true;
    changed_.notify_all();
  }

 private:
  const std::string first_, rest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool firstSent_ = false, restWanted_ = false;
  int serving_ = 0;
};


TEST_F(ProxyRelay, SendsTheLineWithTokenDeviceAndHeaders) {
  ASSERT_TRUE(storeSecret(kService, kAccount, "token-1\n"));
  ASSERT_TRUE(storeSecret("com.zornik.platform", "device", "mac-42"));
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  });
  start();
  const std::string line = R"(  {"jsonrpc":"2.0","id":1,"method":"ping"}  )";
  EXPECT_EQ(exchange(line + "\r"), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, line);  // spaces kept, CR dropped
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");  // trimmed
  EXPECT_EQ(requests[0].header("X-Device-ID"), "mac-42");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream, application/json");
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(line.size()));
  EXPECT_FALSE(requests[0].hasHeader("Mcp-Session-Id"));
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, ReadsTheKeyringAnewForEveryMessage) {
  server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Authorization")) {
      res.status = 401;
      return;
    }
    res.set_content(R"({"ok":")" + req.get_header_value("Authorization") + "\"}", "application/json");
  });
  start();
  // No items: no Authorization and no X-Device-ID; the server's 401 asks the
  // user to sign in again.
  EXPECT_EQ(exchange(R"({"id":1,"method":"tools/list"})"), errorReply("1", kSignIn));
  ASSERT_TRUE(storeSecret(kService, kAccount, "first"));
  EXPECT_EQ(exchange(R"({"id":2})"), R"({"ok":"Bearer first"})");
  // Replaced the way the application does it: delete, then add.
  clearSecret(kService, kAccount);
  ASSERT_TRUE(storeSecret(kService, kAccount, "second"));
  EXPECT_EQ(exchange(R"({"id":3})"), R"({"ok":"Bearer second"})");
  clearSecret(kService, kAccount);
  EXPECT_EQ(exchange(R"({"id":4})"), errorReply("4", kSignIn));

  for (const auto& request : server.requests()) EXPECT_FALSE(request.hasHeader("X-Device-ID"));
  EXPECT_EQ(finish(), "");
  EXPECT_TRUE(proxy->stderrText().find("[proxy] tools/list error: " + kSignIn) != std::string::npos)
      << proxy->stderrText();
}

TEST_F(ProxyRelay, LockedKeyringReadsAsSignedOutWithoutPrompting) {
  ASSERT_TRUE(storeSecret(kService, kAccount, "tok"));
  server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"auth":")" + req.get_header_value("Authorization") + "\"}", "application/json");
  });
  start();
  EXPECT_EQ(exchange(R"({"id":1})"), R"({"auth":"Bearer tok"})");
  ASSERT_TRUE(lockKeyring());
  // The reply comes at once: nothing waits for an unlock dialog.
  EXPECT_EQ(exchange(R"({"id":2})"), R"({"auth":""})");
  ASSERT_TRUE(unlockKeyring());
  EXPECT_EQ(exchange(R"({"id":3})"), R"({"auth":"Bearer tok"})");
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, KeyringThatStopsAnsweringFailsTheMessageUnsentAndTheRelayGoesOn) {
  ASSERT_TRUE(storeSecret(kService, kAccount, "tok"));
  server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"auth":")" + req.get_header_value("Authorization") + "\"}", "application/json");
  });
  start();
  EXPECT_EQ(exchange(R"({"id":1})"), R"({"auth":"Bearer tok"})");
  {
    StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    // The keyring's time runs out: the message is not sent without its
    // token (which would earn a 401 and a wrong "sign in again").
    proxy->write(R"({"id":2,"method":"tools/list"})" "\n");
    const auto reply = proxy->readLine(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind(R"({"error":{"code":-32603,"message":"keyring: the keyring did not answer ()", 0), 0u) << *reply;
    EXPECT_TRUE(reply->ends_with(R"(; nothing was sent"},"id":2,"jsonrpc":"2.0"})")) << *reply;
  }
  EXPECT_EQ(exchange(R"({"id":3})"), R"({"auth":"Bearer tok"})");
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_NE(proxy->stderrText().find("[proxy] tools/list error: keyring: the keyring did not answer ("), std::string::npos)
      << proxy->stderrText();
}

TEST_F(ProxyRelay, TokenWithALineBreakInsideIsNotSent) {
  // Trimmed at the ends, a token can still hold a line break in the middle,
  // which would otherwise smuggle a header of its own into the request.
  ASSERT_TRUE(storeSecret(kService, kAccount, "abc\r\nX-Injected: 1"));
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  start();
  EXPECT_EQ(exchange(R"({"id":1})"), errorReply("1", R"(http: invalid header field value for \"Authorization\")"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, CarriesTheSessionId) {
  // Each reply names the session id the test wants the proxy to hold next.
  std::atomic<int> call{0};
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    switch (++call) {
      case 1: res.set_header("Mcp-Session-Id", "s1"); res.set_content("{}", "application/json"); break;
      case 2: res.status = 500; res.set_content("gone", "text/plain"); break;  // keeps s1
      case 3: res.set_header("mcp-session-id", "s2"); res.status = 202; break;
      case 4: res.set_header("Mcp-Session-Id", "s3"); res.status = 401; break;
      case 5: res.set_header("Mcp-Session-Id", ""); res.set_content("{}", "application/json"); break;
      default: res.set_content("{}", "application/json");
    }
  });
  start();
  EXPECT_EQ(exchange(R"({"id":1})"), "{}");
  EXPECT_EQ(exchange(R"({"id":2})"), errorReply("2", "server error (500): gone"));
  proxy->write("{\"method\":\"notifications/initialized\"}\n");
  // Nothing comes back for a 202, and the next message would go out while
  // it is in flight: it waits until the server has answered.
  ASSERT_TRUE(waitForRequests(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(exchange(R"({"id":4})"), errorReply("4", kSignIn));
  EXPECT_EQ(exchange(R"({"id":5})"), "{}");
  EXPECT_EQ(exchange(R"({"id":6})"), "{}");

  std::vector<std::string> sent;
  std::vector<std::string> streams;  // the server's own, opened once initialized
  for (const auto& request : server.requests()) {
    (request.method == "POST" ? sent : streams).push_back(request.header("Mcp-Session-Id"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"", "s1", "s1", "s2", "s3", "s3"}));
  EXPECT_EQ(streams, (std::vector<std::string>{"s2"}));
  EXPECT_EQ(finish(), "");
}

// An MCP server that hands out a new session id for every initialize
// (answered as an event stream) and answers 404 to a session id it does not
// know; the test makes it forget.
class ForgetfulServer {
 public:
  std::atomic<int> initializeStatus{200};       // what a replayed initialize gets
  std::atomic<bool> forgetsEverySession{false};  // answers every request 404, notifications 202

  explicit ForgetfulServer(ScriptedServer& server) {
    server.http().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const std::string session = req.get_header_value("Mcp-Session-Id");
      if (req.body.find("\"initialize\"") != std::string::npos) {
        if (initializes_++ > 0 && initializeStatus != 200) {
          res.status = initializeStatus;
          res.set_content("no new sessions", "text/plain");
          return;
        }
        const std::string id = "s" + std::to_string(initializes_);
        live_.push_back(id);
        res.set_header("Mcp-Session-Id", id);
        res.set_content("event: message\ndata: {\"id\":0,\"result\":{\"session\":\"" + id + "\"}}\n\n",
                        "text/event-stream");
        return;
      }
      const bool request = req.body.find("\"id\"") != std::string::npos;
      const bool known = std::find(live_.begin(), live_.end(), session) != live_.end();
      if (!session.empty() && (!known || (forgetsEverySession && request))) {
        res.status = 404;
        res.set_content(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})",
                        "application/json");
        return;
      }
      if (!request) {
        res.status = 202;
        return;
      }
      res.set_content(R"({"id":1,"result":{"session":")" + session + "\"}}", "application/json");
    });
  }
  void forget() {
    std::lock_guard lock(mutex_);
    live_.clear();
  }

 private:
  std::mutex mutex_;
  int initializes_ = 0;
  std::vector<std::string> live_;
};

const std::string kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
const std::string kSessionGone =
    R"(server error (404): {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32001,\"message\":\"Session not found\"},\"id\":null})";

TEST_F(ProxyRelay, SessionTheServerForgotIsRenewedOncePerMessage) {
  struct Sent {
    std::string body, session;
    bool operator==(const Sent&) const = default;
  };
  struct Case {
    const char* name;
    bool clientSentInitialized;
    int initializeStatus;
    bool forgetsEverySession;
    std::string reply;             // what the client reads for tools/list
    std::vector<Sent> afterForget;  // the requests from the forgotten one on
    bool renewed;  // once
  };
  const Case cases[] = {
      {"renewed, the notification repeated", true, 200, false, R"({"id":1,"result":{"session":"s2"}})",
       {{kToolsList, "s1"}, {kInitialize, ""}, {kInitialized, "s2"}, {kToolsList, "s2"}}, true},
      {"no notification the client never sent", false, 200, false, R"({"id":1,"result":{"session":"s2"}})",
       {{kToolsList, "s1"}, {kInitialize, ""}, {kToolsList, "s2"}}, true},
      // Then the next message renews, from the old id.
      {"a failed handshake leaves the 404", true, 500, false, errorReply("1", kSessionGone),
       {{kToolsList, "s1"}, {kInitialize, ""},
        {kToolsList, "s1"}, {kInitialize, ""}, {kInitialized, "s3"}, {kToolsList, "s3"}}, true},
      {"a second 404 is not renewed again", true, 200, true, errorReply("1", kSessionGone),
       {{kToolsList, "s1"}, {kInitialize, ""}, {kInitialized, "s2"}, {kToolsList, "s2"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer local;
    ForgetfulServer mcp(local);
    mcp.initializeStatus = c.initializeStatus;
    start(local.url("/mcp"));
    EXPECT_EQ(exchange(kInitialize), R"({"id":0,"result":{"session":"s1"}})");
    if (c.clientSentInitialized) {
      proxy->write(kInitialized + "\n");
      // Posted before the next line, but on a connection of its own: it
      // must have arrived before the server forgets the session.
      ASSERT_TRUE(eventually([&] { return local.requests().size() >= 2; }));
    }
    EXPECT_EQ(exchange(kToolsList), R"({"id":1,"result":{"session":"s1"}})");
    mcp.forget();
    mcp.forgetsEverySession = c.forgetsEverySession;
    // Only the message's own reply reaches the client: not the replayed
    // initialize's event stream, nor anything of the 404.
    EXPECT_EQ(exchange(kToolsList), c.reply);
    if (c.initializeStatus != 200) {
      // The next message tries again: the id it goes with is still the old one.
      mcp.initializeStatus = 200;
      EXPECT_EQ(exchange(kToolsList), R"({"id":1,"result":{"session":"s3"}})");
    }
    EXPECT_EQ(finish(), "");

    std::vector<Sent> sent;  // the POSTs: the GETs of the server's own stream aside
    for (const auto& request : local.requests()) {
      if (request.method == "POST") sent.push_back({request.body, request.header("Mcp-Session-Id")});
    }
    const std::size_t before = c.clientSentInitialized ? 3 : 2;
    ASSERT_GE(sent.size(), before);
    EXPECT_EQ(std::vector<Sent>(sent.begin() + before, sent.end()), c.afterForget);
    const std::string log = proxy->stderrText();
    const auto renewedAt = log.find("[proxy] session renewed");
    EXPECT_EQ(renewedAt != std::string::npos, c.renewed) << log;
    if (c.renewed) {
      EXPECT_EQ(log.find("[proxy] session renewed", renewedAt + 1), std::string::npos) << log;
    }
  }
}

TEST_F(ProxyRelay, RequestsInFlightWhenTheSessionIsForgottenShareOneRenewal) {
  ForgetfulServer forgetful(server);
  start();
  ASSERT_TRUE(exchange(kInitialize));
  proxy->write(kInitialized + "\n");
  ASSERT_TRUE(waitForRequests(2));
  forgetful.forget();

  constexpr int kRequests = 4;
  std::string lines;
  for (int i = 0; i < kRequests; ++i) lines += kToolsList + "\n";
  proxy->write(lines);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(proxy->readLine(), R"({"id":1,"result":{"session":"s2"}})") << proxy->stderrText();
  }
  int initializes = 0;
  for (const auto& request : server.requests()) initializes += request.body == kInitialize;
  EXPECT_EQ(initializes, 2);  // the client's own, and one renewal for all four
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, NotFoundWithoutASessionIdIsRelayedAsItIs) {
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such endpoint", "text/plain");
  });
  start();
  EXPECT_EQ(exchange(kInitialize), errorReply("0", "server error (404): no such endpoint"));
  EXPECT_EQ(exchange(kToolsList), errorReply("1", "server error (404): no such endpoint"));
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ProxyRelay, RequestWithAnIdNestedTooDeepIsAnsweredWithANullId) {
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  start();
  // 200,000 levels in 400 KB: copying or writing it back level by level
  // overflows the stack.
  const std::size_t depth = 200'000;
  proxy->write(R"({"method":"deep","id":)" + std::string(depth, '[') + std::string(depth, ']') + "}\n");
  EXPECT_EQ(proxy->readLine(), errorReply("null", "server error (500): boom"));
  // An id of a depth any client would use is written back as it came.
  EXPECT_EQ(exchange(R"({"id":[[{"a":[1]}]],"method":"m"})"), errorReply(R"([[{"a":[1]}]])", "server error (500): boom"));
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, PeerTextInLogLinesIsEscapedAndCut) {
  const std::string body = "line one\n2026/01/01 00:00:00 [proxy] forged\x1b[2J" + std::string(5000, 'b');
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(body, "text/plain");
  });
  start();
  const std::string method = "tools/\x7f" + std::string(1000, 'm');
  nlohmann::json request = {{"id", 1}, {"method", method}};
  const auto reply = exchange(request.dump());
  ASSERT_TRUE(reply);
  // The client's reply keeps the first 4 KiB of the body, and says so.
  EXPECT_EQ(nlohmann::json::parse(*reply)["error"]["message"],
            "server error (500): " + body.substr(0, 4096) + "… (cut; the body was " + std::to_string(body.size()) +
                " bytes)");
  EXPECT_EQ(finish(), "");

  const std::string log = proxy->stderrText();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_LT(log.size(), 1000u) << log;
  EXPECT_NE(log.find("[proxy] tools/\\x7Fmmm"), std::string::npos) << log;
  EXPECT_NE(log.find("m… error: server error (500): line one\\x0A2026/01/01"), std::string::npos) << log;
  EXPECT_NE(log.find("forged\\x1B[2Jbbb"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("b…\n")) << log;
}

// Past ASCII too: a C1 CSI, a line separator and the bidirectional controls
// would drive the terminal or reorder the line, and bytes that are not UTF-8
// would reach standard error raw; other text is kept.
TEST_F(ProxyRelay, UnicodeControlsAndInvalidBytesInLogLinesAreEscaped) {
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("csi\u009B2J nel\u0085 ls\u2028 rlo\u202Etxt.exe lri\u2066x\u2069 bad\xff\xc0 中文 😀 C:\\x41",
                    "text/plain");
  });
  start();
  ASSERT_TRUE(exchange(R"({"id":1,"method":"tools/call"})"));
  EXPECT_EQ(finish(), "");

  const std::string log = proxy->stderrText();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("[proxy] tools/call error: server error (500): csi\\u{009B}2J nel\\u{0085} ls\\u{2028} "
                     "rlo\\u{202E}txt.exe lri\\u{2066}x\\u{2069} bad\\xFF\\xC0 中文 😀 C:\\x5Cx41\n"),
            std::string::npos)
      << log;
}

TEST_F(ProxyRelay, SecretsOverTheLimitAreNotSentAndMemoryStaysBounded) {
  server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"auth":")" + req.get_header_value("Authorization").substr(0, 20) + R"(","device":")" +
                        req.get_header_value("X-Device-ID").substr(0, 20) + "\"}",
                    "application/json");
  });
#if defined(__SANITIZE_ADDRESS__)
  // sd-bus grows its read buffer with realloc for every chunk a reply comes
  // in, and AddressSanitizer's realloc always copies: reading a reply costs
  // the square of its size, and 32 MiB would not arrive within the read's
  // 10 s on a busy machine. The memory bound below is not checked there.
  const std::string huge(4 << 20, 't');
#else
  const std::string huge(32 << 20, 't');
#endif
  // The device id is optional: too large, it is left out and the message
  // goes with the token.
  ASSERT_TRUE(storeSecret(kService, kAccount, "tok"));
  ASSERT_TRUE(storeLargeSecret("com.zornik.platform", "device", huge));
  start();
  // Taking a reply of many MiB off the bus is slow, the more so on a busy machine.
  constexpr std::chrono::seconds kReadingHugeReplies{120};
  EXPECT_EQ(exchange(R"({"id":1})", kReadingHugeReplies), R"({"auth":"Bearer tok","device":""})");
  // The token decides: too large, nothing is sent.
  clearSecret("com.zornik.platform", "device");
  ASSERT_TRUE(storeLargeSecret(kService, kAccount, huge));
  EXPECT_EQ(exchange(R"({"id":2})", kReadingHugeReplies),
            errorReply("2", "keyring: the access token is larger than 65536 bytes; nothing was sent"));

  // The keyring's 32 MiB reply is held while it is read (about 45 MiB at
  // the peak); one copy of the secret on top of it would pass the bound.
  std::ifstream status("/proc/" + std::to_string(proxy->pid()) + "/status");
  long peakKiB = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stol(line.substr(6));
  }
  EXPECT_GT(peakKiB, 0);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory and its quarantine of freed blocks
  // make the resident size say nothing about the program's own use.
  std::cout << "[ SKIPPED  ] peak memory bound: not measurable under AddressSanitizer\n";
#else
  EXPECT_LT(peakKiB, 72 * 1024) << "peak resident memory in KiB";
#endif
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProxyRelay, SessionIdThatCannotBeSentIsNotKept) {
  // A CR inside the value would break the header it is sent in; kept, it
  // would fail every later request before the server could hand out another.
  const auto reply = [](const std::string& session) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: " + session +
           "\r\nContent-Length: 2\r\n\r\n{}";
  };
  RawHttpServer raw({reply("s1"), reply("ab\rcd"), reply("s2")});
  start(raw.url("/mcp"));
  EXPECT_EQ(exchange(R"({"id":1})"), "{}");
  EXPECT_EQ(exchange(R"({"id":2})"), "{}");
  EXPECT_EQ(exchange(R"({"id":3})"), "{}");
  EXPECT_EQ(exchange(R"({"id":4})"), "{}");

  std::vector<std::string> sent;
  for (const auto& lines : raw.headerLines()) {
    std::string session;
    for (const auto& line : lines) {
      if (line.rfind("Mcp-Session-Id: ", 0) == 0) session = line.substr(16);
    }
    sent.push_back(session);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"", "s1", "s1", "s2"}));
  EXPECT_EQ(finish(), "");
  const std::string log = proxy->stderrText();
  EXPECT_NE(log.find("[proxy] session id not kept: it holds a CR, LF or NUL"), std::string::npos) << log;
  EXPECT_EQ(log.find("ab"), std::string::npos) << log;
}

TEST_F(ProxyRelay, RelaysPlainReplies) {
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    std::optional<std::string> written;  // nothing: no output line at all
  };
  const Case cases[] = {
      {"JSON without LF gets one", 200, "application/json", R"({"a":1})", R"({"a":1})"},
      {"JSON with LF unchanged", 200, "application/json", "{\"a\":1}\n", R"({"a":1})"},
      {"upper-case event-stream type is plain", 200, "TEXT/EVENT-STREAM", "data: x", "data: x"},
      {"202 writes nothing", 202, "application/json", R"({"ignored":true})", std::nullopt},
      {"empty 200 writes nothing", 200, "application/json", "", std::nullopt},
      {"500 fails with its body", 500, "text/plain", "boom", errorReply("1", "server error (500): boom")},
      {"400 body untrimmed", 400, "text/plain", " bad \n", errorReply("1", R"(server error (400):  bad \n)")},
      {"204 writes nothing", 204, "application/json", "", std::nullopt},
      {"unfollowed redirect is relayed as a body", 307, "text/plain", "moved", "moved"},
  };
  for (const auto& c : cases) {
    ScriptedServer local;
    local.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, c.contentType.c_str());
    });
    start(local.url("/mcp"));
    proxy->write(R"({"id":1,"method":"m"})" "\n");
    const std::string out = finish();
    EXPECT_EQ(out, c.written ? *c.written + "\n" : "") << c.name;
  }
}

TEST_F(ProxyRelay, RelaysEventStreamsAsTheyArrive) {
  // The rest is sent only once the client has seen the first message.
  TwoPartStream stream(server, "text/event-stream; charset=utf-8", "event: message\ndata: {\"progress\":1}\n\n",
                       "data:{\"id\":1,\"result\":{}}\ndata:   \n: comment\n\n");
  start();
  proxy->write(R"({"id":1,"method":"tools/call"})" "\n");
  EXPECT_EQ(proxy->readLine(), R"({"progress":1})");
  stream.sendRest();
  EXPECT_EQ(proxy->readLine(), R"({"id":1,"result":{}})");
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, RelaysTheFinalReplyOfARedirect) {
  ASSERT_TRUE(storeSecret(kService, kAccount, "token-1"));
  ASSERT_TRUE(storeSecret("com.zornik.platform", "device", "mac-42"));
  ScriptedServer elsewhere;
  elsewhere.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":2,"result":"elsewhere"})", "application/json");
  });
  std::atomic<int> call{0};
  // The first message moves to /mcp/ on this server, the second to another
  // origin, where it is not resent; each redirect offers a session id that
  // must not be taken.
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    const bool first = ++call == 1;
    res.set_redirect(first ? std::string("/mcp/") : elsewhere.url("/mcp"), first ? 308 : 307);
    res.set_header("Mcp-Session-Id", "from-redirect");
    res.set_content("moved", "text/plain");
  });
  server.http().Post("/mcp/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "s-final");
    res.set_content("event: message\ndata: {\"id\":1,\"result\":{}}\n\n", "text/event-stream");
  });
  start();
  EXPECT_EQ(exchange(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":{}})");
  EXPECT_EQ(exchange(R"({"id":2,"method":"ping"})"),
            errorReply("2", "http: redirect to another origin with the request body refused: http://127.0.0.1:" +
                                std::to_string(elsewhere.port())));
  EXPECT_EQ(finish(), "");

  const auto here = server.requests();
  ASSERT_EQ(here.size(), 3u);
  EXPECT_EQ(here[1].path, "/mcp/");
  EXPECT_EQ(here[1].body, R"({"id":1,"method":"ping"})");
  EXPECT_EQ(here[1].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(here[1].header("X-Device-ID"), "mac-42");
  EXPECT_EQ(here[2].header("Mcp-Session-Id"), "s-final");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ProxyRelay, ASessionIdFromAnotherOriginIsNotTaken) {
  // A 303 leads the POST, as a GET, to another origin, whose reply offers a
  // session id: it is not this server's to give.
  ScriptedServer elsewhere;
  elsewhere.http().Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "foreign");
    res.set_content(R"({"id":1,"result":{}})", "application/json");
  });
  std::atomic<int> call{0};
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    if (++call == 1) {
      res.set_redirect(elsewhere.url("/mcp"), 303);
      return;
    }
    res.set_content(R"({"id":2,"result":{}})", "application/json");
  });
  start();
  EXPECT_EQ(exchange(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":{}})");
  EXPECT_EQ(exchange(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":{}})");
  EXPECT_EQ(finish(), "");
  const auto here = server.requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_FALSE(here[1].hasHeader("Mcp-Session-Id"));
}

TEST_F(ProxyRelay, ThisMachineIsNeverReachedThroughAProxy) {
  ASSERT_TRUE(storeSecret(kService, kAccount, "token-1"));
  ScriptedServer relay;  // stands for a proxy off the machine: must see nothing
  relay.http().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":1,"result":"via the proxy"})", "application/json");
  });
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":1,"result":{}})", "application/json");
  });
  const std::string via = relay.url();
  proxy = std::make_unique<ChildProcess>(std::vector<std::string>{proxyPath(), "-server", server.url("/mcp")},
                                         std::vector<std::string>{"http_proxy=" + via, "all_proxy=" + via,
                                                                  "HTTPS_PROXY=" + via, "no_proxy="});
  EXPECT_EQ(exchange(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":{}})");
  EXPECT_EQ(finish(), "");
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProxyRelay, AHugeErrorBodyIsQuotedInPart) {
  const std::string page = "<html>" + std::string(10u << 20, 'x') + "</html>";
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content(page, "text/html");
  });
  start();
  const auto reply = exchange(R"({"id":1,"method":"ping"})");
  ASSERT_TRUE(reply);
  EXPECT_LT(reply->size(), 8u << 10);
  EXPECT_EQ(reply->rfind(R"({"error":{"code":-32603,"message":"server error (502): \u003chtml\u003exxx)", 0), 0u) << reply->substr(0, 200);
  EXPECT_NE(reply->find("… (cut; the body was over 1048576 bytes)"), std::string::npos) << reply->substr(reply->size() - 200);
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, RelaysEventStreamLinesLongerThan64KiB) {
  // A long article sent as one event must not be lost.
  const std::string article = R"({"id":1,"result":{"text":")" + std::string(200'000, 'k') + "\"}}";
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("data: " + article + "\n\n", "text/event-stream");
  });
  start();
  EXPECT_EQ(exchange(R"({"id":1})"), article);
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, EventLineFarLargerThanEveryBufferGoesOutWholeOnceItsEndArrives) {
  // 6 MiB: many times the HTTP receive buffer and the pipe to the client.
  const std::string payload = R"({"id":1,"result":{"text":")" + std::string(6 << 20, 'w') + "\"}}";
  TwoPartStream stream(server, "text/event-stream",
                       "data: {\"progress\":1}\n\ndata: " + payload.substr(0, payload.size() / 2),
                       payload.substr(payload.size() / 2) + "\r\n\ndata: {\"after\":1}\n\n");
  start();
  proxy->write(R"({"id":1,"method":"tools/call"})" "\n");
  EXPECT_EQ(proxy->readLine(), R"({"progress":1})");
  stream.waitUntilFirstSent();
  // Half a line is in the proxy's hands; none of it may reach the client.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(proxy->unreadStdout(), "");
  stream.sendRest();
  const auto line = proxy->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), payload.size());
  EXPECT_TRUE(*line == payload);
  EXPECT_EQ(proxy->readLine(), R"({"after":1})");
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, CutOffSmallPlainReplyWritesNothingOfIt) {
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write(R"({"partial":)", 11);
      return false;  // drop the connection
    });
  });
  start();
  const auto reply = exchange(R"({"id":3})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(R"({"error":{"code":-32603,"message":"read response: )", 0), 0u) << *reply;
  EXPECT_TRUE(reply->ends_with(R"(,"id":3,"jsonrpc":"2.0"})")) << *reply;
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, LargePlainReplyGoesOutAsItArrivesAndOtherLinesWaitForItsEnd) {
  const std::string first = R"({"id":1,"result":{"text":")" + std::string(600 << 10, 'a');
  const std::string rest = std::string(600 << 10, 'b') + R"("}})";
  std::atomic<bool> restWanted = false;
  server.http().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body != R"({"id":1})") return res.set_content(R"({"id":2,"result":{}})", "application/json");
    res.set_content_provider(first.size() + rest.size(), "application/json",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(first.data(), first.size());
                               eventually([&] { return restWanted.load(); });
                               return sink.write(rest.data(), rest.size());
                             });
  });
  start();
  proxy->write(R"({"id":1})" "\n");
  // The reader has most of the first part while the rest is still to come.
  EXPECT_TRUE(eventually([&] { return proxy->unreadStdout().size() >= first.size() / 2; }));
  // A reply that comes meanwhile is not written inside the open line.
  proxy->write(R"({"id":2})" "\n");
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  restWanted = true;
  const auto line = proxy->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), first.size() + rest.size());
  EXPECT_TRUE(*line == first + rest);
  EXPECT_EQ(proxy->readLine(), R"({"id":2,"result":{}})");
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, LargePlainReplyThatBreaksOffEndsItsLineAndFailsTheRequest) {
  const std::string part = R"({"id":3,"result":{"text":")" + std::string(400 << 10, 'c');
  server.http().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body != R"({"id":3})") return res.set_content(R"({"id":4,"result":{}})", "application/json");
    res.set_content_provider(1u << 20, "application/json", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write(part.data(), part.size());
      return false;  // drop the connection
    });
  });
  start();
  proxy->write(R"({"id":3})" "\n");
  // What came stands on its own line, which the reader cannot take for a
  // message; the request's error reply follows.
  EXPECT_EQ(proxy->readLine(), part);
  const auto reply = proxy->readLine();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(R"({"error":{"code":-32603,"message":"read response: )", 0), 0u) << *reply;
  EXPECT_TRUE(reply->ends_with(R"(,"id":3,"jsonrpc":"2.0"})")) << *reply;
  EXPECT_EQ(exchange(R"({"id":4})"), R"({"id":4,"result":{}})");
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, BrokenEventStreamFailsAfterWhatWasRelayed) {
  server.http().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Length", "1000");  // promises more than it sends
    res.set_content_provider(1000, "text/event-stream", [](size_t, size_t, httplib::DataSink& sink) {
      const std::string part = "data: {\"early\":true}\n\n";
      sink.write(part.data(), part.size());
      return false;  // drop the connection
    });
  });
  start();
  EXPECT_EQ(exchange(R"({"id":9,"method":"tools/call"})"), R"({"early":true})");
  const auto reply = proxy->readLine();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(R"({"error":{"code":-32603,"message":")", 0), 0u) << *reply;
  EXPECT_NE(reply->find(R"(,"id":9,"jsonrpc":"2.0"})"), std::string::npos) << *reply;
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, LineLeftUnfinishedByABrokenStreamIsNotPartOfTheNextReply) {
  server.http().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body == R"({"id":2})") {
      res.set_content("data: {\"id\":2,\"result\":{}}\n\n", "text/event-stream");
      return;
    }
    res.set_content_provider(1000, "text/event-stream", [](size_t, size_t, httplib::DataSink& sink) {
      const std::string part = "data: {\"cut\":";
      sink.write(part.data(), part.size());
      return false;  // drop the connection mid-line
    });
  });
  start();
  const auto failed = exchange(R"({"id":1})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rfind(R"({"error":)", 0), 0u) << *failed;
  EXPECT_EQ(exchange(R"({"id":2})"), R"({"id":2,"result":{}})");
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, FailuresAnswerRequestsAndTheLoopGoesOn) {
  int port;
  {
    ScriptedServer gone;  // a port that nobody listens on any more
    port = gone.port();
  }
  start("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  proxy->write(R"({"jsonrpc":"2.0","id":"req-<1>","method":"initialize"})" "\n");
  proxy->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  proxy->write(R"({"jsonrpc":"2.0","id":null,"method":"x"})" "\n");
  proxy->write("not json\n");
  proxy->write(R"({"id":7.0,"method":5})");  // last line without LF
  const auto first = proxy->readLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind(R"({"error":{"code":-32603,"message":"http: )", 0), 0u) << *first;
  EXPECT_TRUE(first->ends_with(R"(},"id":"req-\u003c1\u003e","jsonrpc":"2.0"})")) << *first;
  proxy->closeStdin();  // the last line ends with the input
  const auto second = proxy->readLine();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ends_with(R"(},"id":7,"jsonrpc":"2.0"})")) << *second;
  EXPECT_EQ(finish(), "");

  // One log line per failure, dated, method or nothing between tag and "error".
  const std::string log = proxy->stderrText();
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[proxy\] (\S*) error: http: .*)");
  std::vector<std::string> methods;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    methods.push_back(m[1]);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "x", "", ""}));
}

TEST_F(ProxyRelay, UnparsableServerURLFailsEachRequest) {
  start("http://[::1/mcp");
  EXPECT_EQ(exchange(R"({"id":1})").value_or("").rfind(R"({"error":{"code":-32603,"message":"create request: )", 0), 0u);
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, NonBlockingStandardStreamsLoseNothing) {
  // 4 MiB is more than the pipe holds: the proxy meets a full, non-blocking
  // standard output and has to wait for the reader.
  const std::string big = R"({"id":1,"result":")" + std::string(4 << 20, 'x') + R"("})";
  server.http().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body == R"({"id":1})" ? big : R"({"id":2,"result":{}})", "application/json");
  });
  proxy = std::make_unique<ChildProcess>(std::vector<std::string>{proxyPath(), "-server", server.url("/mcp")},
                                         std::vector<std::string>{}, ChildProcess::Streams::NonBlocking);
  // Nothing on standard input yet: the proxy must wait for it, not end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  proxy->write(R"({"id":1})" "\n" R"({"id":2})" "\n");
  // Both are in flight at once: each reply comes whole as it is ready.
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) {
    const auto reply = proxy->readLine();
    ASSERT_TRUE(reply);
    replies.push_back(*reply);
  }
  std::sort(replies.begin(), replies.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(replies[0].size(), big.size());
  EXPECT_TRUE(replies[0] == big);
  EXPECT_EQ(replies[1], R"({"id":2,"result":{}})");
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(proxy->stderrText(), "");
}

TEST_F(ProxyRelay, SkipsBlankLines) {
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  start();
  proxy->write("\n   \n\t \r\n\n");
  EXPECT_EQ(finish(), "");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(proxy->stderrText(), "");
}

TEST_F(ProxyRelay, LineOfOneMebibyteIsTheLimit) {
  server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"size":)" + std::to_string(req.body.size()) + "}", "application/json");
  });
  // With its LF the line fills the 1,048,576-byte buffer exactly.
  const std::string fits = R"({"id":1,"pad":")" + std::string(1'048'575 - 17, 'p') + "\"}";
  ASSERT_EQ(fits.size(), 1'048'575u);
  start();
  EXPECT_EQ(exchange(fits), R"({"size":1048575})");
  proxy->write(fits + "p\n");
  EXPECT_EQ(finish(1), "");
  EXPECT_NE(proxy->stderrText().find("[proxy] stdin error: "), std::string::npos) << proxy->stderrText();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProxyRelay, CommandLineExitStatuses) {
  EXPECT_EQ(runCommand({proxyPath(), "-h"}).status, 0);
  const auto help = runCommand({proxyPath(), "-help"});
  EXPECT_NE(help.err.find("Remote MCP server URL"), std::string::npos);
  EXPECT_EQ(help.out, "");
  const auto bad = runCommand({proxyPath(), "-port", "1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("-port"), std::string::npos);
  EXPECT_EQ(runCommand({proxyPath(), "-server"}).status, 2);
  EXPECT_EQ(runCommand({proxyPath(), "-server", "http://127.0.0.1:1/mcp"}, "").status, 0);
}

}  // namespace
}  // namespace wistmoor::test
