// The HTTP client against a real server on 127.0.0.1: its idle limit counts
// silence, not average speed.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/scripted_server.h"

namespace wistmoor::test {
namespace {

using namespace std::chrono_literals;

HttpRequest idleLimited(const std::string& url, std::chrono::seconds limit) {
  HttpRequest request;
  request.url = url;
  request.idleTimeout = limit;
  return request;
}

TEST(HttpClientIdleLimit, ASlowButSteadyReplyCompletes) {
  ScriptedServer server;
  server.http().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 3) {
        sink.done();
        return true;
      }
      // Half a byte per second on average, but never 3 s of silence.
      std::this_thread::sleep_for(2s);
      sink.write("x", 1);
      return true;
    });
  });
  HttpClient client;
  auto reply = client.send(idleLimited(server.url("/trickle"), 3s));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(reply)) << std::get<HttpError>(reply).message;
  EXPECT_EQ(std::get<HttpResponse>(reply).body, "xxx");
}

TEST(HttpClientIdleLimit, SilenceFailsTheTransfer) {
  ScriptedServer server;
  server.http().Get("/no-head", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(2500ms);
    res.set_content("late", "text/plain");
  });
  server.http().Get("/stalled-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("a", 1);
      } else {
        std::this_thread::sleep_for(2500ms);
        sink.done();
      }
      return true;
    });
  });
  HttpClient client;
  struct Case {
    const char* path;
    HttpError::Kind kind;
  };
  for (const Case& c : {Case{"/no-head", HttpError::Kind::Transport}, Case{"/stalled-body", HttpError::Kind::BodyRead}}) {
    auto reply = client.send(idleLimited(server.url(c.path), 1s));
    ASSERT_TRUE(std::holds_alternative<HttpError>(reply)) << c.path;
    EXPECT_EQ(std::get<HttpError>(reply).kind, c.kind) << c.path;
    EXPECT_EQ(std::get<HttpError>(reply).message, "no data for 1 s") << c.path;
  }
}

}  // namespace
}  // namespace wistmoor::test
