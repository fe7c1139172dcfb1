// Measures wistmoor-proxy against the floor of a direct keep-alive libcurl
// client talking to the same local server, in the same run, and prints one
// table:
//   - wall time of parallel slow calls, written at once, against as many
//     direct clients making them at once,
//   - round trip of small sequential requests (median, p99, difference),
//   - the proxy's CPU time per message, and the in-process cost of reading
//     both keyring items (which the proxy does for every message),
//   - start-up time to the first reply, peak RSS and private memory,
//   - throughput of 1 MiB and 16 MiB replies, plain and as one event of an
//     event stream, floor and proxy alternating request by request; also
//     with each side's small-message round trip taken off, which leaves
//     what the bytes themselves cost,
//   - peak RSS while relaying one large event, and over long streams of
//     small events.
// Run it inside scripts/session.sh (it needs the session's keyring).
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/http_client.h"
#include "common/secret_lookup.h"
#include "proxy/event_stream.h"
#include "tests/support/keyring_items.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using wistmoor::HttpClient;
using wistmoor::HttpRequest;

constexpr size_t kMiB = 1u << 20;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

std::string format(const char* pattern, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

const std::string kSmallReply = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";
constexpr int kSlowCallMs = 300;
constexpr int kParallelCalls = 8;

// A JSON-RPC reply of exactly `size` bytes, without a line end.
std::string plainReply(size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A stream of small events (about 200 bytes each) of at least `total` bytes.
std::string smallEvents(size_t total) {
  const std::string event = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
                            "\"params\":{\"progress\":1,\"message\":\"" +
                            std::string(80, 'e') + "\"}}\n\n";
  std::string out;
  out.reserve(total + event.size());
  while (out.size() < total) out += event;
  return out;
}

size_t countDataLines(const std::string& stream) {
  size_t count = 0;
  for (size_t at = stream.find("data:"); at != std::string::npos; at = stream.find("data:", at + 1)) ++count;
  return count;
}

// One figure of /proc/PID/status or smaps_rollup, in MB.
double procFigureMB(pid_t pid, const char* file, const char* name) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r");
  char line[256];
  double kb = 0;
  const size_t length = std::strlen(name);
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, length) == 0) kb = std::atof(line + length);
  }
  if (f) std::fclose(f);
  return kb / 1024;
}

// The proxy as a child with pipes; reads its output by counting lines.
struct Proxy {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::vector<char> buffer = std::vector<char>(kMiB);

  // posix_spawn, not fork: copying this process's large address space would
  // be counted as the proxy's start-up.
  explicit Proxy(const std::string& binary, const std::string& url) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) || pipe2(b, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, a[0], 0);
    posix_spawn_file_actions_adddup2(&actions, b[1], 1);
    const char* args[] = {binary.c_str(), "-server", url.c_str(), nullptr};
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
  }
  void send(const std::string& line) {
    const std::string data = line + "\n";
    if (write(in, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  }
  // Reads until `lines` line ends have arrived; returns the bytes read.
  size_t readLines(size_t lines) {
    size_t total = 0;
    while (lines > 0) {
      const ssize_t n = read(out, buffer.data(), buffer.size());
      if (n <= 0) std::abort();
      total += static_cast<size_t>(n);
      // memchr, not std::count: a byte-by-byte scan of a large reply would
      // be counted as the proxy's time.
      for (const char *at = buffer.data(), *end = at + n; lines > 0;) {
        const void* lf = std::memchr(at, '\n', end - at);
        if (!lf) break;
        --lines;
        at = static_cast<const char*>(lf) + 1;
      }
    }
    return total;
  }
  // The peak resident set of the running program (reset at exec, unlike
  // the rusage figure, which would include the forked benchmark's memory).
  double peakRssMB() const { return procFigureMB(pid, "status", "VmHWM:"); }
  // What only this process holds: its own heap, stack and written pages,
  // without the library pages it shares with other programs.
  double privateMB() const {
    return procFigureMB(pid, "smaps_rollup", "Private_Clean:") + procFigureMB(pid, "smaps_rollup", "Private_Dirty:");
  }
  // Ends the proxy; returns its resource usage.
  rusage finish() {
    close(in);
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    close(out);
    return usage;
  }
};

double cpuMicros(const rusage& u) {
  return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
}

double threadCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return cpuMicros(u);
}

struct Row {
  std::string figure, measured, aim;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string proxyBinary = argc > 1 ? argv[1] : "build/bin/wistmoor-proxy";
  const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
  signal(SIGPIPE, SIG_IGN);

  // Both keyring items exist, as for a signed-in user with a device id.
  wistmoor::test::storeSecret("com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token",
                              std::string(900, 't'));
  wistmoor::test::storeSecret("com.zornik.platform", "device", "bench-device");

  // Every reply the server can send, by the method name that asks for it.
  struct Reply {
    std::string body, type;
  };
  std::map<std::string, Reply> replies;
  for (const size_t size : {kMiB, 16 * kMiB, 64 * kMiB}) {
    const std::string mib = std::to_string(size / kMiB);
    replies["plain-" + mib] = {plainReply(size), "application/json"};
    replies["event-" + mib] = {"event: message\ndata: " + plainReply(size) + "\n\n", "text/event-stream"};
  }
  replies["small-events-4"] = {smallEvents(4 * kMiB), "text/event-stream"};
  replies["small-events-64"] = {smallEvents(64 * kMiB), "text/event-stream"};

  httplib::Server server;
  server.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    const auto at = req.body.find(R"("method":")");
    const auto name = at == std::string::npos ? "" : req.body.substr(at + 10, req.body.find('"', at + 10) - at - 10);
    if (name == "slow-json" || name == "slow-event") {
      // A tool that takes 300 ms, as parallel calls of an assistant do.
      std::this_thread::sleep_for(std::chrono::milliseconds(kSlowCallMs));
      if (name == "slow-json") {
        res.set_content(kSmallReply, "application/json");
      } else {
        res.set_content("event: message\ndata: " + kSmallReply + "\n\n", "text/event-stream");
      }
      return;
    }
    const auto found = replies.find(name);
    if (found == replies.end()) {
      res.set_content(kSmallReply, "application/json");
      return;
    }
    // Served from the prepared text, without a copy per request.
    const std::string& body = found->second.body;
    res.set_content_provider(body.size(), found->second.type,
                             [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, length);
                             });
  });
  // Without it the server's separate writes of head and body meet delayed
  // acknowledgements, and every round trip takes 40 ms.
  server.set_tcp_nodelay(true);
  // One connection for the whole run, as with a real MCP server: the
  // library's default closes it after every fifth request.
  server.set_keep_alive_max_count(1'000'000);
  // A thread per open connection: the parallel calls' clients, and the
  // connections the proxy keeps, all at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serverThread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const auto requestLine = [](const std::string& method) {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}";
  };
  const std::string smallLine = requestLine("tools/list");

  // Floor: a persistent libcurl client, no keyring.
  HttpClient floorClient;
  HttpRequest floorRequest;
  floorRequest.method = "POST";
  floorRequest.url = url;
  floorRequest.body = smallLine;
  floorRequest.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream, application/json"}};
  std::vector<double> floorTimes, proxyTimes;
  for (int i = 0; i < n + 50; ++i) {
    const auto t0 = Clock::now();
    floorClient.send(floorRequest);
    if (i >= 50) floorTimes.push_back(micros(Clock::now() - t0));
  }

  // The proxy, the same requests.
  Proxy proxy(proxyBinary, url);
  for (int i = 0; i < n + 50; ++i) {
    const auto t0 = Clock::now();
    proxy.send(smallLine);
    proxy.readLines(1);
    if (i >= 50) proxyTimes.push_back(micros(Clock::now() - t0));
  }
  const double smallPeakRss = proxy.peakRssMB();
  const double smallPrivate = proxy.privateMB();
  const rusage smallUsage = proxy.finish();

  // What reading both items costs in-process, the proxy's way.
  wistmoor::SecretLookup lookup;
  const std::vector<wistmoor::SecretKey> keys = {
      {"com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token"}, {"com.zornik.platform", "device"}};
  lookup.read(keys);
  std::vector<double> keyringTimes;
  const double keyringCpu0 = threadCpuMicros();
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    lookup.read(keys);
    keyringTimes.push_back(micros(Clock::now() - t0));
  }
  const double keyringCpu = (threadCpuMicros() - keyringCpu0) / n;

  // Start-up to the first reply.
  std::vector<double> startTimes;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    Proxy fresh(proxyBinary, url);
    fresh.send(smallLine);
    fresh.readLines(1);
    startTimes.push_back(micros(Clock::now() - t0) / 1000);
    fresh.finish();
  }

  // Large replies: the floor receives what a direct client must (a plain
  // reply held whole to be parsed, an event stream split into its data
  // lines); the proxy relays the same reply to a pipe that this process
  // reads to the reply's line end. Floor and proxy take turns, one request
  // each, so that load from elsewhere falls on both alike.
  struct Throughput {
    double floorMs, proxyMs;  // median time per reply
  };
  const auto throughput = [&](const std::string& method, size_t size, int rounds) {
    HttpRequest request = floorRequest;
    const std::string line = requestLine(method);
    request.body = line;
    const bool stream = method.starts_with("event");
    Proxy relay(proxyBinary, url);
    relay.send(smallLine);  // connect and warm up first
    relay.readLines(1);
    std::vector<double> floorRuns, proxyRuns;
    // Kept across requests, as the proxy keeps its own.
    size_t received = 0;
    wistmoor::proxy::EventStreamRelay splitter([&](std::span<const std::string_view> payloads) {
      for (const std::string_view payload : payloads) received += payload.size();
    });
    for (int round = 0; round < rounds + 1; ++round) {
      received = 0;
      auto t0 = Clock::now();
      if (stream) {
        floorClient.stream(
            request, [](const wistmoor::HttpResponseHead&) { return HttpClient::BodyAction::Deliver; },
            [&](std::string_view chunk) {
              splitter.feed(chunk);
              return true;
            });
        splitter.finish();
      } else {
        // Held in a string sized from the Content-Length, as a careful
        // client does: growing it step by step would cost the floor more
        // in copies and page faults than the proxy's whole relay.
        std::string reply;
        floorClient.stream(
            request,
            [&](const wistmoor::HttpResponseHead& head) {
              reply.reserve(std::stoull(head.header("Content-Length").value_or("0")));
              return HttpClient::BodyAction::Deliver;
            },
            [&](std::string_view chunk) {
              reply.append(chunk);
              return true;
            });
        received = reply.size();
      }
      const double floorTime = micros(Clock::now() - t0);
      if (received < size - 100) std::abort();
      t0 = Clock::now();
      relay.send(line);
      relay.readLines(1);
      const double proxyTime = micros(Clock::now() - t0);
      if (round == 0) continue;  // warm-up
      floorRuns.push_back(floorTime);
      proxyRuns.push_back(proxyTime);
    }
    relay.finish();
    return Throughput{percentile(floorRuns, 0.5) / 1000, percentile(proxyRuns, 0.5) / 1000};
  };

  const auto streamPeakRss = [&](const std::string& method) {
    Proxy relay(proxyBinary, url);
    relay.send(requestLine(method));
    relay.readLines(method.starts_with("plain") ? 1 : countDataLines(replies.at(method).body));
    const double peak = relay.peakRssMB();
    relay.finish();
    return peak;
  };

  // Parallel calls: the floor makes them at once from as many direct
  // clients; the proxy gets them written at once, as an assistant does.
  const auto parallel = [&](const std::string& method, int rounds) {
    std::vector<double> floorRuns, proxyRuns;
    const std::string line = requestLine(method);
    Proxy relay(proxyBinary, url);
    for (int round = 0; round <= rounds; ++round) {
      auto t0 = Clock::now();
      std::vector<std::thread> clients;
      for (int c = 0; c < kParallelCalls; ++c) {
        clients.emplace_back([&] {
          HttpClient client;
          HttpRequest request = floorRequest;
          request.body = line;
          client.send(request);
        });
      }
      for (auto& client : clients) client.join();
      const double floorTime = micros(Clock::now() - t0);
      t0 = Clock::now();
      std::string lines;
      for (int c = 0; c < kParallelCalls; ++c) lines += line + "\n";
      relay.send(lines.substr(0, lines.size() - 1));
      relay.readLines(kParallelCalls);
      const double proxyTime = micros(Clock::now() - t0);
      if (round == 0) continue;  // warm-up: connections opened
      floorRuns.push_back(floorTime);
      proxyRuns.push_back(proxyTime);
    }
    relay.finish();
    return std::pair{percentile(floorRuns, 0.5), percentile(proxyRuns, 0.5)};
  };

  std::vector<Row> rows;
  for (const auto& [method, name] : {std::pair{"slow-json", "JSON"}, std::pair{"slow-event", "event-stream"}}) {
    const auto [floorWall, proxyWall] = parallel(method, 5);
    rows.push_back({format("%d parallel %d ms calls, %s replies (floor / proxy wall time, median of 5)",
                           kParallelCalls, kSlowCallMs, name),
                    format("%.0f ms / %.0f ms, **%.2fx**", floorWall / 1000, proxyWall / 1000, proxyWall / floorWall),
                    "1.1x or less"});
  }
  const double floorMedian = percentile(floorTimes, 0.5), proxyMedian = percentile(proxyTimes, 0.5);
  rows.push_back({"round trip, median (floor / proxy / difference)",
                  format("%.0f µs / %.0f µs / **%+.0f µs**", floorMedian, proxyMedian, proxyMedian - floorMedian),
                  "at most +800 µs"});
  rows.push_back({"round trip, p99 difference",
                  format("%+.0f µs", percentile(proxyTimes, 0.99) - percentile(floorTimes, 0.99)), ""});
  rows.push_back({"of which: reading both keyring items (median, in-process)",
                  format("%.0f µs wall, %.0f µs CPU", percentile(keyringTimes, 0.5), keyringCpu), ""});
  const double proxyCpu = cpuMicros(smallUsage) / (n + 50);
  rows.push_back({"proxy CPU per message besides the keyring read",
                  format("%.0f µs (%.0f µs in all)", proxyCpu - keyringCpu, proxyCpu), ""});
  rows.push_back({"start-up to the first reply (median / max)",
                  format("**%.1f ms** / %.1f ms", percentile(startTimes, 0.5), percentile(startTimes, 1.0)),
                  "under 30 ms"});
  rows.push_back({"small messages: peak RSS / private memory",
                  format("%.1f MB / **%.1f MB**", smallPeakRss, smallPrivate), "as before or lower"});
  constexpr int kRoundsSmall = 15, kRoundsLarge = 7;
  for (const auto& [method, size, name] :
       {std::tuple{"plain-1", kMiB, "1 MiB plain reply"}, std::tuple{"plain-16", 16 * kMiB, "16 MiB plain reply"},
        std::tuple{"event-1", kMiB, "1 MiB reply as one event"},
        std::tuple{"event-16", 16 * kMiB, "16 MiB reply as one event"}}) {
    const Throughput t = throughput(method, size, size > kMiB ? kRoundsLarge : kRoundsSmall);
    const double mib = static_cast<double>(size) / kMiB;
    // The bytes' own cost: what a small message costs either side (for the
    // proxy mostly the keyring read, for both the request's round trip) is
    // the same whatever the reply's size, and has its own rows above.
    const double floorBytesMs = t.floorMs - floorMedian / 1000, proxyBytesMs = t.proxyMs - proxyMedian / 1000;
    rows.push_back({format("%s (floor / proxy, median of %d)", name, size > kMiB ? kRoundsLarge : kRoundsSmall),
                    format("%.0f / %.0f MiB/s, **%.2fx** (%+.1f ms a reply; bytes alone %.2fx)", mib / t.floorMs * 1000,
                           mib / t.proxyMs * 1000, t.floorMs / t.proxyMs, t.proxyMs - t.floorMs,
                           floorBytesMs / proxyBytesMs),
                    "0.95x or better"});
  }
  const double plain16 = streamPeakRss("plain-16"), event16 = streamPeakRss("event-16");
  const double event64 = streamPeakRss("event-64");
  rows.push_back({"peak RSS relaying 16 MiB: plain / one event",
                  format("%.1f MB / **%.1f MB**", plain16, event16), "event at most about 1.5 N + a few MB"});
  rows.push_back({"peak RSS relaying one 64 MiB event; held per byte of the line",
                  format("%.1f MB; **%.2f** bytes", event64, (event64 - event16) / 48), "about 1.5"});
  rows.push_back({"peak RSS over 4 MiB / 64 MiB of small events",
                  format("%.1f / %.1f MB", streamPeakRss("small-events-4"), streamPeakRss("small-events-64")),
                  "flat"});

  std::printf("wistmoor-proxy benchmark: %d sequential small requests on 127.0.0.1\n\n", n);
  std::printf("| figure | measured | aim |\n|---|---|---|\n");
  for (const Row& row : rows) std::printf("| %s | %s | %s |\n", row.figure.c_str(), row.measured.c_str(), row.aim.c_str());

  server.stop();
  serverThread.join();
  return 0;
}
