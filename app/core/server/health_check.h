// The health check's exchange: an MCP handshake ("initialize", then
// "notifications/initialized") with the stored token, whose outcome is
// whether the server accepted it; with a server that refuses the
// handshake's version, a stateless "server/discover" instead.
#pragma once

#include <functional>

namespace wistmoor {

class McpClient;

// What a check tells as it goes, from its task.
struct HealthCheckReport {
  // The verdict, as soon as it is known. `settled`: nothing more follows
  // for the menu; otherwise the handshake's notification goes out next.
  std::function<void(bool reachable, bool settled)> verdict;
  // That notification has had its answer (or none).
  std::function<void()> notified;
};

// One check over the client: blocking, off the main thread, one at a time.
// The session the check opened is ended after the verdict and before it
// returns, so a next check never overlaps the DELETE. Every path returns,
// because every call completes within its time limit.
void runHealthCheck(McpClient& client, const HealthCheckReport& report);

}  // namespace wistmoor
