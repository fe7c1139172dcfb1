// Measures wistmoor-proxy against the floor of a direct keep-alive libcurl
// client talking to the same local server, in the same run:
//   - round trip of small sequential requests (median, p99, difference),
//   - the proxy's CPU time per message, and the in-process cost of reading
//     both keyring items (which the proxy does for every message),
//   - start-up time to the first reply, and peak RSS,
//   - throughput of a 16 MiB plain reply and a 16 MiB event stream,
//   - peak RSS while relaying event streams of 16 and 64 MiB.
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
#include <string>
#include <thread>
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

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

const std::string kSmallReply = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";
constexpr size_t kBig = 16u << 20;

// The payload of one 16 KiB event, and the stream made of them.
std::string eventStream(size_t total) {
  const std::string data = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":\"" +
                           std::string(16 * 1024 - 80, 'e') + "\"}\n\n";
  std::string out;
  out.reserve(total + data.size());
  while (out.size() < total) out += data;
  return out;
}

// The proxy as a child with pipes; reads its output by counting lines.
struct Proxy {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::vector<char> buffer = std::vector<char>(1 << 20);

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
      lines -= std::count(buffer.data(), buffer.data() + n, '\n');
    }
    return total;
  }
  // The peak resident set of the running program (reset at exec, unlike
  // the rusage figure, which would include the forked benchmark's memory).
  double peakRssMB() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    char line[256];
    double kb = 0;
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
    }
    if (f) std::fclose(f);
    return kb / 1024;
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

}  // namespace

int main(int argc, char** argv) {
  const std::string proxyBinary = argc > 1 ? argv[1] : "build/bin/wistmoor-proxy";
  const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
  signal(SIGPIPE, SIG_IGN);

  // Both keyring items exist, as for a signed-in user with a device id.
  wistmoor::test::storeSecret("com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token",
                              std::string(900, 't'));
  wistmoor::test::storeSecret("com.zornik.platform", "device", "bench-device");

  const std::string bigPlain = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + std::string(kBig - 40, 'p') + "\"}";
  const std::string bigStream = eventStream(kBig);
  const std::string hugeStream = eventStream(4 * kBig);
  httplib::Server server;
  server.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("\"big-plain\"") != std::string::npos) {
      res.set_content(bigPlain, "application/json");
    } else if (req.body.find("\"big-stream\"") != std::string::npos) {
      res.set_content(bigStream, "text/event-stream");
    } else if (req.body.find("\"huge-stream\"") != std::string::npos) {
      res.set_content(hugeStream, "text/event-stream");
    } else {
      res.set_content(kSmallReply, "application/json");
    }
  });
  // Without it the server's separate writes of head and body meet delayed
  // acknowledgements, and every round trip takes 40 ms.
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serverThread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::string smallLine = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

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

  // 16 MiB replies: floor reads the body, the proxy relays it to a pipe.
  const auto throughput = [&](const char* kind, size_t lines) {
    HttpRequest request = floorRequest;
    const std::string body = std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + kind + "\"}";
    request.body = body;
    double floorBest = 1e18, proxyBest = 1e18;
    for (int round = 0; round < 5; ++round) {
      // The floor does what a direct client must: a plain reply is held
      // whole (to be parsed), an event stream is split into its data lines.
      size_t received = 0;
      wistmoor::proxy::EventStreamRelay splitter([&](std::string_view payload) { received += payload.size(); });
      auto t0 = Clock::now();
      if (std::string_view(kind).find("stream") != std::string_view::npos) {
        floorClient.stream(
            request, [](const wistmoor::HttpResponseHead&) { return HttpClient::BodyAction::Deliver; },
            [&](std::string_view chunk) {
              splitter.feed(chunk);
              return true;
            });
      } else {
        auto reply = floorClient.send(request);
        received = std::get<wistmoor::HttpResponse>(reply).body.size();
      }
      floorBest = std::min(floorBest, micros(Clock::now() - t0));
      Proxy relay(proxyBinary, url);
      relay.send(smallLine);  // connect and warm up first
      relay.readLines(1);
      t0 = Clock::now();
      relay.send(body);
      relay.readLines(lines);
      proxyBest = std::min(proxyBest, micros(Clock::now() - t0));
      relay.finish();
    }
    const double mib = static_cast<double>(kBig) / (1 << 20);
    std::printf("  %-13s floor %7.0f MiB/s   proxy %7.0f MiB/s   ratio %.2fx\n", kind, mib / (floorBest / 1e6),
                mib / (proxyBest / 1e6), floorBest / proxyBest);
  };

  const auto streamPeakRss = [&](const char* kind, size_t lines) {
    Proxy relay(proxyBinary, url);
    relay.send(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + kind + "\"}");
    relay.readLines(lines);
    const double peak = relay.peakRssMB();
    relay.finish();
    return peak;
  };
  const auto events = [](const std::string& stream) {
    size_t count = 0;
    for (size_t at = stream.find("data:"); at != std::string::npos; at = stream.find("data:", at + 1)) ++count;
    return count;
  };
  const size_t eventsPerBig = events(bigStream);

  std::printf("wistmoor-proxy benchmark: %d sequential small requests on 127.0.0.1\n", n);
  std::printf("round trip (us)      median      p99\n");
  std::printf("  floor (libcurl)  %8.1f %8.1f\n", percentile(floorTimes, 0.5), percentile(floorTimes, 0.99));
  std::printf("  proxy            %8.1f %8.1f\n", percentile(proxyTimes, 0.5), percentile(proxyTimes, 0.99));
  std::printf("  difference       %8.1f %8.1f\n", percentile(proxyTimes, 0.5) - percentile(floorTimes, 0.5),
              percentile(proxyTimes, 0.99) - percentile(floorTimes, 0.99));
  const double proxyCpu = cpuMicros(smallUsage) / (n + 50);
  std::printf("keyring read of both items: median %.1f us wall, %.1f us CPU (in-process)\n",
              percentile(keyringTimes, 0.5), keyringCpu);
  std::printf("proxy CPU per message: %.1f us in all, %.1f us besides the keyring read\n", proxyCpu,
              proxyCpu - keyringCpu);
  std::printf("start-up to first reply: median %.1f ms, max %.1f ms\n", percentile(startTimes, 0.5),
              percentile(startTimes, 1.0));
  std::printf("peak RSS, small messages: %.1f MB\n", smallPeakRss);
  std::printf("16 MiB throughput (best of 5)\n");
  throughput("big-plain", 1);
  throughput("big-stream", eventsPerBig);
  std::printf("peak RSS relaying an event stream: 16 MiB %.1f MB, 64 MiB %.1f MB\n",
              streamPeakRss("big-stream", eventsPerBig), streamPeakRss("huge-stream", events(hugeStream)));

  server.stop();
  serverThread.join();
  return 0;
}
