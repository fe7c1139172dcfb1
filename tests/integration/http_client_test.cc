// The HTTP client against a real server on 127.0.0.1: its idle limit counts
// silence, not average speed, and its connections probe a peer that went
// quiet.
#include "common/http_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/support/scripted_server.h"

namespace wistmoor::test {
namespace {

using namespace std::chrono_literals;

// Only the idle limit is set here and the other fields keep their defaults, so a timing failure in
// the tests that use this helper points at the idle limit.
HttpRequest idleLimited(const std::string& url, std::chrono::seconds limit) {
  HttpRequest request;
  request.url = url;
  request.idleTimeout = limit;
  return request;
}

// Three chunks at 2 s each take about 6 s, twice the 3 s limit, while no single gap reaches 3 s. A
// limit on the whole transfer would fail here; one that restarts with each byte received does not.
TEST(HttpClientIdleLimit, ASlowButSteadyReplyCompletes) {
  ScriptedServer server;
  server.http().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // The offset is the number of body bytes written so far. Each call writes one, so 3 means
      // the whole "xxx" is out, and the end follows without another sleep.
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
  // The streamed text is evaluated only when the assertion fails, which is when the variant holds
  // the error. Evaluated on success, std::get would throw. The other tests rely on the same
  // pattern.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(reply)) << std::get<HttpError>(reply).message;
  EXPECT_EQ(std::get<HttpResponse>(reply).body, "xxx");
}

// Silence is tested on both sides of the reply head. Before the head it counts as a Transport
// error, after it as BodyRead, and the message is the same for both.
TEST(HttpClientIdleLimit, SilenceFailsTheTransfer) {
  ScriptedServer server;
  server.http().Get("/no-head", [](const httplib::Request&, httplib::Response& res) {
    // Well past the 1 s limit, so the client gives up first, yet finite, so the handler returns by
    // itself.
    std::this_thread::sleep_for(2500ms);
    res.set_content("late", "text/plain");
  });
  server.http().Get("/stalled-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        // One byte goes out at once, so the client is already reading the body when the silence
        // starts. That is what separates this case from /no-head.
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

// Idle and interval are in seconds, count is a number of probes. The zeros remain if an option
// cannot be read, and the test's check that on is 1 then fails.
struct KeepAlive {
  int on = 0, idle = 0, interval = 0, count = 0;
};

// The keep-alive settings of this process's TCP socket connected to the port.
std::optional<KeepAlive> keepAliveOfConnectionTo(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return std::nullopt;
  std::optional<KeepAlive> found;
  while (dirent* entry = readdir(fds)) {
    // The entries "." and ".." become 0 here and are passed over together with the standard
    // streams by the fd <= 2 test.
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    // getpeername overwrites the length with the size of the address it found, so it is set anew
    // for each descriptor.
    socklen_t length = sizeof peer;
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    KeepAlive k;
    socklen_t size = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &size);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &size);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &size);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, &size);
    found = k;
  }
  closedir(fds);
  return found;
}

TEST(HttpClientKeepAlive, AQuietPeerIsProbedAndGivenUpWithinAboutAMinute) {
  ScriptedServer server;
  server.http().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("a", 1);
      } else {
        sink.done();
      }
      return true;
    });
  });
  HttpClient client;
  HttpRequest request;
  request.url = server.url("/stream");
  std::optional<KeepAlive> seen;
  const auto result = client.stream(
      request, [](const HttpResponseHead&) { return HttpClient::BodyAction::Deliver; },
      [&](std::string_view) {
        // Read from inside the body callback, where the connection is certain to be open. The
        // first chunk is enough, so later ones do not repeat the search.
        if (!seen) seen = keepAliveOfConnectionTo(server.port());
        return true;
      });
  ASSERT_TRUE(std::holds_alternative<HttpResponseHead>(result)) << std::get<HttpError>(result).message;
  // Fatal, because the checks below dereference the optional.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->on, 1);
  // First probe after some quiet, then a few more: a peer that answers none
  // of them is given up about a minute after it went quiet. A stream that
  // is slow but alive answers the probes and goes on.
  EXPECT_GT(seen->count, 0);
  // The sum is the time from the last data to giving up: an idle time of 30 s with 3 probes 10 s
  // apart would give 60, inside the bound of 75.
  EXPECT_LE(seen->idle + seen->interval * seen->count, 75);
  // A floor for the first probe, so that short pauses in a stream do not cause probing.
  EXPECT_GE(seen->idle, 10);
}

}  // namespace
}  // namespace wistmoor::test
