// The HTTP client against a real server on 127.0.0.1: its idle limit counts
// silence, not average speed, its total limit and body cap end what never
// would, it follows redirects as a browser does but never carries a body or
// credentials to another origin, it sends plain http to this machine only,
// and its connections are reused and probe a peer that went quiet.
#include "common/http_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "common/url_policy.h"
#include "tests/support/lan_listener.h"
#include "tests/support/scripted_server.h"

namespace wistmoor::test {
namespace {

using namespace std::chrono_literals;

// Each test scripts a server inside this process, sends one or more requests through an
// HttpClient, and checks the reply or the exact error kind and message. Time limits are tested by
// server handlers that sleep longer or shorter than the limit set on the request. Redirect and
// size tests also look at the server's side: which requests arrived, with which headers and from
// which port, or how many bytes were handed out. The keep-alive and memory tests read this
// process's own /proc entries, which works because client and server share the process. Servers
// are declared before the client in each test, so the client is destroyed first.
HttpRequest idleLimited(const std::string& url, std::chrono::seconds limit) {
  HttpRequest request;
  request.url = url;
  request.idleTimeout = limit;
  return request;
}

TEST(HttpClientIdleLimit, ASlowButSteadyReplyCompletes) {
  ScriptedServer server;
  server.http().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    // The provider is called again after each write, with offset counting the bytes sent so far.
    // Offsets 0, 1 and 2 each wait 2 s and send one byte, and offset 3 ends the body. The reply
    // takes about 6 s, twice the 3 s limit, so a limit on the whole transfer would fail here.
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
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value().body, "xxx");
}

TEST(HttpClientIdleLimit, SilenceFailsTheTransfer) {
  ScriptedServer server;
  server.http().Get("/no-head", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(2500ms);
    res.set_content("late", "text/plain");
  });
  server.http().Get("/stalled-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // The first byte gets the head and the start of the body to the client, so the silence that
      // follows falls within the body and not before the head.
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
  // The message is the same for both silences, but the kind tells where they fell: Transport while
  // waiting for the head, BodyRead once the body had begun. The 2500 ms pauses outlast the 1 s
  // limit by a wide margin, so a slow machine does not change the outcome.
  for (const Case& c : {Case{"/no-head", HttpError::Kind::Transport}, Case{"/stalled-body", HttpError::Kind::BodyRead}}) {
    auto reply = client.send(idleLimited(server.url(c.path), 1s));
    ASSERT_FALSE(reply.ok()) << c.path;
    EXPECT_EQ(reply.error().kind, c.kind) << c.path;
    EXPECT_EQ(reply.error().message, "no data for 1 s") << c.path;
  }
}

TEST(HttpClientIdleLimit, ASteadyBodyFailsOnSilenceWithinItOnly) {
  ScriptedServer server;
  server.http().Get("/late-head", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);  // a tool at work: no limit yet
    res.set_content("ok", "application/json");
  });
  server.http().Get("/stalled-body", [](const httplib::Request&, httplib::Response& res) {
    // The length of 2 is declared up front, so the body ends after the second byte without a call
    // to done(). One byte goes out per call, which puts the 1500 ms pause exactly between "a" and
    // "b".
    res.set_content_provider(2, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 1) std::this_thread::sleep_for(1500ms);
      sink.write(offset == 0 ? "a" : "b", 1);
      return true;
    });
  });
  struct Case {
    const char* path;
    HttpClient::BodyAction action;
    std::string outcome;  // the body, or the failure
  };
  // All three cases pause for 1500 ms against a steady limit of 500 ms. The pause before the head
  // passes, the pause within a body taken with DeliverSteadily fails, and the same pause passes
  // with Deliver. So the limit depends on the action that the head callback returns, not on the
  // request field alone.
  const Case cases[] = {
      {"/late-head", HttpClient::BodyAction::DeliverSteadily, "ok"},
      {"/stalled-body", HttpClient::BodyAction::DeliverSteadily, "no data for 500 ms"},
      {"/stalled-body", HttpClient::BodyAction::Deliver, "ab"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = server.url(c.path);
    request.steadyBodyIdleTimeout = 500ms;
    std::string body;
    auto result = client.stream(
        request, [&](const HttpResponseHead&) { return c.action; },
        [&](std::string_view chunk) {
          body.append(chunk);
          return true;
        });
    // A failed stream may already have delivered "a", so on failure the message is compared and
    // the partial body is ignored.
    const HttpError* error = result.ok() ? nullptr : &result.error();
    EXPECT_EQ(error ? error->message : body, c.outcome) << c.path;
  }
}

// A reply that never ends: an event-stream comment every 100 ms, as a
// stream kept alive by its server. Stops when the client goes.
void serveEndlessStream(ScriptedServer& server, const std::string& path) {
  server.http().Post(path, [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(100ms);
      // The result of the write is passed on as the provider's own: false, once the client has
      // closed the connection, ends the loop. Returning true regardless would leave that to the
      // server to notice.
      return sink.write(": keep-alive\n\n", 14);
    });
  });
}

// The peak resident size since the last reset, in bytes.
long peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  // The kernel writes this value in kB after the six characters of the label, and atol skips the
  // blanks: "VmHWM:   2048 kB" gives 2048 * 1024 = 2097152 bytes.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6) * 1024;
  return -1;
}
// Writing 5 sets the kernel's peak back to the current resident size. Without it, a higher peak
// from an earlier test would hide what the next request adds.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(HttpClientLimits, AReplyThatNeverEndsFailsAtTheTotalLimit) {
  ScriptedServer server;
  serveEndlessStream(server, "/endless");
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/endless");
  request.body = "{}";
  // Data arrives every 100 ms, so this limit is never reached. It is set far above the total limit
  // so that the elapsed time also shows which of the two ended the transfer.
  request.idleTimeout = 5s;
  request.totalTimeout = 700ms;
  const auto started = std::chrono::steady_clock::now();
  auto reply = client.send(request);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::BodyRead);
  EXPECT_EQ(reply.error().message, "not complete within 700 ms");
  EXPECT_LT(took, 5s) << "ended by the total limit, not the idle one";
}

TEST(HttpClientLimits, ACollectedBodyStopsAt16MiB) {
  // Written by the server's handler while the test's thread is inside send(), hence atomic.
  std::atomic<size_t> served{0};
  ScriptedServer server;
  server.http().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100u << 20, "application/json", [&](size_t offset, size_t length, httplib::DataSink& sink) {
      // One shared 1 MiB block serves the whole 100 MiB reply. The server's memory counts towards
      // the measured peak too, so building the body in full would drown the client's share.
      static const std::string block(1u << 20, 'x');
      const size_t n = std::min(length, block.size());
      served = offset + n;
      return sink.write(block.data(), n);
    });
  });
  HttpClient client;
  HttpRequest request;
  request.url = server.url("/huge");
  resetPeakResident();
  const long before = peakResidentBytes();
  auto reply = client.send(request);
  const long grown = peakResidentBytes() - before;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::BodyRead);
  EXPECT_EQ(reply.error().message, "reply longer than 16 MiB");
  // The bound leaves room above the 16 MiB cap for buffers and for copies made as the body grows,
  // yet stays well below the 100 MiB on offer.
  EXPECT_LT(grown, 48l << 20) << "the process grew by " << (grown >> 20) << " MiB";
  // Bytes handed to the sink may still sit in socket buffers when the client stops, so the server
  // can be ahead of the 16 MiB the client accepts.
  EXPECT_LT(served.load(), 64u << 20) << "the read stopped early";
}

// Two servers on 127.0.0.1, two origins: /start redirects as the case says,
// and the target answers with what it received.
struct RedirectCase {
  const char* name;
  int status;
  // The two servers differ in their port only, which is enough to make them different origins.
  bool crossOrigin;
  // The method expected at /final. It also decides the expected reply, as the handlers there
  // answer "posted" to a POST and "got" to a GET.
  std::string methodThere;
  bool bodyKept;
};

HttpRequest postWithCredentials(const std::string& url) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = R"({"id":1})";
  // The headers cover each rule: Authorization is dropped at another origin without being marked,
  // the two marked ones are dropped because of their flag, Content-Type goes when the body goes,
  // and Accept travels on every hop.
  request.headers = {{"Authorization", "Bearer secret"},
                     {"Content-Type", "application/json"},
                     {"X-Device-ID", "dev-1", /*sameOriginOnly=*/true},
                     {"Mcp-Session-Id", "s-1", /*sameOriginOnly=*/true},
                     {"Accept", "application/json"}};
  return request;
}

// /start on `here` answers `status` with a Location to /final on `target`;
// /final on both answers "posted" or "got".
void scriptRedirect(ScriptedServer& here, ScriptedServer& target, int status) {
  // A redirect within one server gets a relative Location, one to the other server an absolute
  // URL, so both forms are resolved by the client.
  const std::string location = &target == &here ? "/final" : target.url("/final");
  // Status and location are captured by value because the handler runs long after this function
  // has returned.
  here.http().Post("/start", [status, location](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
    res.set_content("moved", "text/plain");
  });
  for (ScriptedServer* s : {&here, &target}) {
    s->http().Post("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("posted", "text/plain"); });
    s->http().Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("got", "text/plain"); });
  }
}

TEST(HttpClientRedirects, MethodBodyAndCredentialsFollowTheRules) {
  const RedirectCase cases[] = {
      {"307 keeps POST and body", 307, false, "POST", true},
      {"308 keeps POST and body", 308, false, "POST", true},
      {"302 turns POST into GET", 302, false, "GET", false},
      {"301 turns POST into GET", 301, false, "GET", false},
      {"303 turns POST into GET", 303, false, "GET", false},
      {"303 to another origin", 303, true, "GET", false},
  };
  for (const auto& c : cases) {
    // New servers for each case, so the recorded requests start empty and can be counted exactly.
    ScriptedServer here, there;
    ScriptedServer& target = c.crossOrigin ? there : here;
    scriptRedirect(here, target, c.status);
    HttpClient client;
    int heads = 0;
    long seenStatus = 0;
    std::string body;
    auto result = client.stream(
        postWithCredentials(here.url("/start")),
        [&](const HttpResponseHead& head) {
          ++heads;
          seenStatus = head.status;
          return HttpClient::BodyAction::Deliver;
        },
        [&](std::string_view chunk) {
          body.append(chunk);
          return true;
        });
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    EXPECT_EQ(heads, 1) << c.name << ": only the final head is handed over";
    EXPECT_EQ(seenStatus, 200) << c.name;
    EXPECT_EQ(body, c.methodThere == "POST" ? "posted" : "got") << c.name << ": the redirect's own body is dropped";

    auto arrived = target.requests();
    // The target has seen /start and /final when it is also the first server, but only /final when
    // it is the other one. Checking the count first also makes back() and the indexes below valid.
    ASSERT_EQ(arrived.size(), c.crossOrigin ? 1u : 2u) << c.name;
    const RecordedRequest& last = arrived.back();
    EXPECT_EQ(last.path, "/final") << c.name;
    EXPECT_EQ(last.method, c.methodThere) << c.name;
    EXPECT_EQ(last.body, c.bodyKept ? R"({"id":1})" : "") << c.name;
    EXPECT_EQ(last.hasHeader("Content-Type"), c.bodyKept) << c.name;
    EXPECT_EQ(last.hasHeader("Authorization"), !c.crossOrigin) << c.name;
    EXPECT_EQ(last.hasHeader("X-Device-ID"), !c.crossOrigin) << c.name;
    EXPECT_EQ(last.hasHeader("Mcp-Session-Id"), !c.crossOrigin) << c.name;
    EXPECT_EQ(last.header("Accept"), "application/json") << c.name;
    if (!c.crossOrigin) {
      // The client's port stays the same only while the TCP connection does, so equal ports prove
      // that it was reused.
      EXPECT_EQ(arrived[0].remotePort, arrived[1].remotePort) << c.name << ": one connection for both hops";
    }
  }
}

// A body was written for the server it was sent to (a token form, a relayed
// message): a 307 or 308 cannot send it on to another origin.
TEST(HttpClientRedirects, ABodyIsNotResentToAnotherOrigin) {
  // These two statuses require the method and body to be kept, so the hop cannot go on as a bare
  // GET the way the 303 to another origin does. It has to fail.
  for (int status : {307, 308}) {
    ScriptedServer here, there;
    scriptRedirect(here, there, status);
    HttpClient client;
    auto reply = client.send(postWithCredentials(here.url("/start")));
    ASSERT_FALSE(reply.ok()) << status;
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport) << status;
    // The message names the target's origin only, without the /final path.
    EXPECT_EQ(reply.error().message,
              "redirect to another origin with the request body refused: http://127.0.0.1:" +
                  std::to_string(there.port()))
        << status;
    EXPECT_EQ(here.requests().size(), 1u) << status;
    EXPECT_TRUE(there.requests().empty()) << status << ": the other origin received nothing";
  }
}

TEST(HttpClientRedirects, WithRedirectsOffA3xxIsTheReply) {
  ScriptedServer here;
  scriptRedirect(here, here, 307);
  HttpClient client;
  HttpRequest request = postWithCredentials(here.url("/start"));
  request.followRedirects = false;
  auto reply = client.send(request);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value().status, 307);
  EXPECT_EQ(reply.value().body, "moved");
  EXPECT_EQ(reply.value().header("Location"), "/final");
  ASSERT_EQ(here.requests().size(), 1u);
  EXPECT_EQ(here.requests()[0].path, "/start");

  // The same client follows the next request's redirects again.
  request.followRedirects = true;
  auto followed = client.send(request);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed.value().body, "posted");
}

// Plain http carries the token in the clear: it goes to this machine only,
// unless the process allows any host. Seen at the socket level on this
// machine's own address outside 127.0.0.0/8.
TEST(HttpClientPlainHttp, GoesOnlyToThisMachineUnlessAllowed) {
  if (!LanListener::address()) GTEST_SKIP() << "this machine has no IPv4 address outside 127.0.0.0/8";
  LanListener lan;
  const std::string refused = "plain http refused: " + lan.url() + " is not this machine (localhost, 127.0.0.0/8, ::1)";
  ScriptedServer local;
  local.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(lan.url("/x"), 302); });
  HttpClient client;
  HttpRequest direct;
  direct.url = lan.url("/mcp");
  direct.headers = {{"Authorization", "Bearer secret"}};
  auto reply = client.send(direct);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(reply.error().message, refused);

  HttpRequest redirected;
  redirected.url = local.url("/away");
  auto hop = client.send(redirected);
  ASSERT_FALSE(hop.ok());
  EXPECT_EQ(hop.error().message,
            "redirect to plain http refused: " + lan.url() + " is not this machine (localhost, 127.0.0.0/8, ::1)");
  // No waiting is needed: both sends have returned, so a connection made by either would have
  // arrived by now.
  EXPECT_FALSE(lan.connectionArrived(0ms)) << "no connection was made";

  // This setting holds for the whole process. It is switched off again before the assertions
  // below, since a failing ASSERT leaves the test at once and would let later tests run with it
  // on.
  setPlainHttpToAnyHost(true);
  // send() blocks until it is answered, so the answer has to come from another thread. That thread
  // is joined before any assertion can return, because destroying a joinable std::thread ends the
  // process.
  std::thread answering([&] { lan.answerOne("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 20s); });
  auto allowed = client.send(direct);
  answering.join();
  setPlainHttpToAnyHost(false);
  ASSERT_TRUE(allowed.ok()) << allowed.error().message;
  EXPECT_EQ(allowed.value().body, "ok");
}

TEST(HttpClientRedirects, LoopsAndOtherSchemesFail) {
  ScriptedServer server;
  server.http().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 307); });
  server.http().Get("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file", 302);
  });
  server.http().Get("/no-location", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("stay", "text/plain");
  });
  HttpClient client;
  HttpRequest request;
  request.url = server.url("/loop");
  auto loop = client.send(request);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(loop.error().message, "stopped after 10 redirects");
  // The first request plus the 10 redirects followed make 11; the eleventh redirect is not
  // followed. The count is taken before the requests below add to it.
  EXPECT_EQ(server.requests().size(), 11u);

  request.url = server.url("/ftp");
  auto ftp = client.send(request);
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message, "redirect to an unsupported URL: ftp://127.0.0.1/file");

  // A 302 without a Location names nowhere to go, so it is handed over as an ordinary reply and
  // not treated as an error.
  request.url = server.url("/no-location");
  auto stay = client.send(request);
  ASSERT_TRUE(stay.ok());
  EXPECT_EQ(stay.value().status, 302);
  EXPECT_EQ(stay.value().body, "stay");
}

struct KeepAlive {
  // Idle and interval are in seconds, count is a number of probes. A value that cannot be read
  // stays 0, which the test's checks on the switch, the count and the idle time would catch.
  int on = 0, idle = 0, interval = 0, count = 0;
};

// The keep-alive settings of this process's TCP socket connected to the port.
std::optional<KeepAlive> keepAliveOfConnectionTo(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return std::nullopt;
  std::optional<KeepAlive> found;
  while (dirent* entry = readdir(fds)) {
    // Entries are named by descriptor number. "." and ".." become 0 and are skipped below together
    // with the standard streams.
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails for files and listening sockets, which are passed over. The server's end
    // of the connection is in this process as well, but its peer is the client's port, so
    // comparing with the server's port picks the client's end.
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
        // The socket is inspected from within the body callback, while the transfer surely still
        // holds it open. The first chunk is enough.
        if (!seen) seen = keepAliveOfConnectionTo(server.port());
        return true;
      });
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->on, 1);
  // First probe after some quiet, then a few more: a peer that answers none
  // of them is given up about a minute after it went quiet. A stream that
  // is slow but alive answers the probes and goes on.
  EXPECT_GT(seen->count, 0);
  // The time to give up is the quiet time plus all the probes: 30 s idle and 3 probes 10 s apart
  // would make 60 and pass. Linux's usual defaults, 7200 + 75 * 9 = 7875, would not, so the client
  // has to set its own values.
  EXPECT_LE(seen->idle + seen->interval * seen->count, 75);
  // A lower bound as well, so that a stream with short pauses is not probed all the time.
  EXPECT_GE(seen->idle, 10);
}

}  // namespace
}  // namespace wistmoor::test
