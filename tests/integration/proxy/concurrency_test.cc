// Many messages at once through the built proxy: requests in flight
// together, a server's request and a cancellation inside a running call,
// the end of the input with replies still to come, and a stalled keyring.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <memory>
#include <set>

#include "tests/support/proxy_fixture.h"

namespace wistmoor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Conditions that the server's handler threads wait for and the test's
// messages bring about.
class Signals {
 public:
  void raise(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++counts_[name];
    changed_.notify_all();
  }
  // True once `name` has been raised `times` times, within the limit.
  bool waitFor(const std::string& name, int times = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return counts_[name] >= times; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

std::string eventOf(const std::string& message) { return "event: message\ndata: " + message + "\n\n"; }

TEST_F(ProxyRelay, ParallelRequestsAreAtTheServerTogether) {
  constexpr int kCalls = 8;
  for (const std::string type : {"application/json", "text/event-stream"}) {
    SCOPED_TRACE(type);
    Signals arrived;  // outlives the server's handler threads
    ScriptedServer server;
    // Each call is answered only once all of them are at the server at once:
    // a relay that sends one at a time has them wait for each other in vain.
    server.http().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
      arrived.raise("call");
      const bool together = arrived.waitFor("call", kCalls, 5s);
      const json reply = {{"jsonrpc", "2.0"}, {"id", json::parse(req.body)["id"]}, {"result", {{"together", together}}}};
      res.set_content(type == "text/event-stream" ? eventOf(reply.dump()) : reply.dump(), type);
    });
    start(server.url("/mcp"));
    std::string lines;
    for (int id = 1; id <= kCalls; ++id) {
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"slow"}})" "\n";
    }
    proxy->write(lines);
    std::set<int> answered;
    for (int i = 0; i < kCalls; ++i) {
      const auto line = proxy->readLine(15s);
      ASSERT_TRUE(line) << proxy->stderrText();
      const json reply = json::parse(*line);
      EXPECT_TRUE(reply["result"]["together"].get<bool>()) << *line;
      answered.insert(reply["id"].get<int>());
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
    EXPECT_EQ(finish(), "");
  }
}

TEST_F(ProxyRelay, ServerRequestAndCancellationReachTheServerWhileTheCallRuns) {
  // Shared with the handlers, which a failed test may leave waiting.
  struct Seen {
    Signals signals;
    std::mutex mutex;
    std::string elicitationAnswer;
  };
  const auto seen = std::make_shared<Seen>();
  server.http().Post("/mcp", [seen](const httplib::Request& req, httplib::Response& res) {
    const json message = json::parse(req.body);
    if (message.value("method", "") != "tools/call") {
      // The client's answer to the server's request, or a notification.
      if (message.contains("result")) {
        std::lock_guard lock(seen->mutex);
        seen->elicitationAnswer = message["result"].dump();
        seen->signals.raise("answer");
      }
      if (message.value("method", "") == "notifications/cancelled") seen->signals.raise("cancelled");
      res.status = 202;
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [seen](size_t, httplib::DataSink& sink) {
      const std::string ask = eventOf(
          R"({"jsonrpc":"2.0","id":"e1","method":"elicitation/create","params":{"message":"Which region?","requestedSchema":{"type":"object"}}})");
      sink.write(ask.data(), ask.size());
      const bool answered = seen->signals.waitFor("answer");
      const std::string progress = eventOf(
          json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"answered", answered}}}}.dump());
      sink.write(progress.data(), progress.size());
      const bool cancelled = seen->signals.waitFor("cancelled");
      const std::string result =
          eventOf(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"cancelSeen", cancelled}}}}.dump());
      sink.write(result.data(), result.size());
      sink.done();
      return true;
    });
  });
  start();
  proxy->write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask"}})" "\n");
  const auto ask = proxy->readLine();
  ASSERT_TRUE(ask) << proxy->stderrText();
  EXPECT_EQ(json::parse(*ask)["method"], "elicitation/create");

  // The assistant answers while the call's stream is still open.
  proxy->write(R"({"jsonrpc":"2.0","id":"e1","result":{"action":"accept","content":{"region":"eu"}}})" "\n");
  const auto progress = proxy->readLine();
  ASSERT_TRUE(progress);
  EXPECT_TRUE(json::parse(*progress)["params"]["answered"].get<bool>()) << *progress;
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->elicitationAnswer, R"({"action":"accept","content":{"region":"eu"}})");
  }

  // The user stops the call: the cancellation goes at once, not after it.
  proxy->write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n");
  const auto result = proxy->readLine();
  ASSERT_TRUE(result);
  EXPECT_TRUE(json::parse(*result)["result"]["cancelSeen"].get<bool>()) << *result;
  EXPECT_EQ(finish(), "");
}

TEST_F(ProxyRelay, EndOfInputRelaysRepliesInFlightAndClosesListenStreams) {
  // Shared with the listen handler, which may still be on its way out when
  // the test ends.
  const auto listen = std::make_shared<Signals>();
  server.http().Post("/mcp", [listen](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("subscriptions/listen") != std::string::npos) {
      // A stream for as long as the client wants notifications.
      res.set_chunked_content_provider("text/event-stream", [listen](size_t, httplib::DataSink& sink) {
        const std::string ack = eventOf(R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged"})");
        sink.write(ack.data(), ack.size());
        listen->waitFor("never", 1, 30s);
        sink.done();
        return true;
      });
      return;
    }
    std::this_thread::sleep_for(300ms);
    res.set_content(R"({"jsonrpc":"2.0","id":2,"result":{}})", "application/json");
  });
  start();
  proxy->write(R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{}})" "\n");
  const auto ack = proxy->readLine();
  ASSERT_TRUE(ack) << proxy->stderrText();
  EXPECT_EQ(json::parse(*ack)["method"], "notifications/subscriptions/acknowledged");

  // A script that pipes a request in and closes its end gets the answer;
  // the listen stream keeps nothing alive.
  proxy->write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})" "\n");
  proxy->closeStdin();
  EXPECT_EQ(proxy->wait(10s), 0) << proxy->stderrText();
  EXPECT_EQ(proxy->unreadStdout(), R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");
  listen->raise("never");
}

TEST_F(ProxyRelay, StalledKeyringAnswersEachMessageWithinItsOwnBound) {
  ASSERT_TRUE(storeSecret(kService, kAccount, "tok"));
  server.http().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","id":9,"result":{}})", "application/json");
  });
  start();
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  {
    StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    constexpr int kMessages = 4;
    for (int id = 1; id <= kMessages; ++id) {
      proxy->write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n");
    }
    // Each read has its own 10 s: all of them end within one bound and a
    // margin, not one after another (which would take 40 s).
    const auto deadline = std::chrono::steady_clock::now() + 16s;
    for (int i = 0; i < kMessages; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto reply = proxy->readLine(std::max(left, std::chrono::milliseconds(1)));
      ASSERT_TRUE(reply) << "reply " << i + 1 << " of " << kMessages << " late\n" << proxy->stderrText();
      EXPECT_NE(reply->find("keyring: the keyring did not answer (no answer within 10 s); nothing was sent"),
                std::string::npos)
          << *reply;
    }
  }
  EXPECT_EQ(server.requests().size(), 1u);  // nothing went without its token
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_EQ(finish(), "");
}

}  // namespace
}  // namespace wistmoor::test
