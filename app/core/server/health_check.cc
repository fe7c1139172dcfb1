#include "app/core/server/health_check.h"

#include "app/core/server/mcp_client.h"
#include "app/core/server/stateless_mcp.h"

namespace wistmoor {

namespace {

const nlohmann::json& initializeParams() {
  static const nlohmann::json params = {
      {"protocolVersion", "2025-03-26"},
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "WistmoorAuth"}, {"version", "1.0"}}},
  };
  return params;
}

}  // namespace

void runHealthCheck(McpClient& client, const HealthCheckReport& report) {
  const auto sessionBefore = client.mcpSessionId();
  const auto initialized = client.mcpCall("initialize", initializeParams());
  // A server that speaks only the stateless revision refuses initialize
  // with -32022 whether or not it would take the token, so that refusal
  // says nothing about the token: the server is asked in its own revision,
  // and only a result counts. Every other reply object counts as before.
  const bool stateless = initialized && refusesProtocolVersion(*initialized);
  bool reachable = initialized.has_value();
  if (stateless) {
    const auto discovered = client.mcpCall(kDiscoverMethod, nlohmann::json::object(), McpClient::Framing::Stateless);
    reachable = discovered && carriesResult(*discovered);
  }
  if (!reachable || stateless) {
    // No notification: the handshake failed, or the revision has none.
    report.verdict(reachable, /*settled=*/true);
  } else {
    // Any reply object counts, a JSON-RPC error too: the server took the
    // token.
    report.verdict(true, /*settled=*/false);
    client.mcpNotify("notifications/initialized");
    report.notified();
  }
  // A session handed out by this check's handshake is not needed any more:
  // each check opens its own, and a server keeps every one it is not told
  // about until its idle time-out. The verdict does not depend on this. A
  // refused handshake opened none.
  if (!stateless && client.mcpSessionId() && client.mcpSessionId() != sessionBefore) client.mcpEndSession();
}

}  // namespace wistmoor
