// The application's own client of the remote server: MCP requests and
// notifications to <base URL>/mcp with the stored access token, the session
// the server handed out, and the dashboard figures from <base URL>/api/stats.
//
// Threads: every call blocks and runs off the main thread. The session id is
// touched only by the health-check task, of which at most one runs at a
// time; the connections are shared (the pool locks) with the statistics.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/core/server/knowledge_stats.h"
#include "common/http_client_pool.h"

namespace wistmoor {

class InfoDictionary;
class KeychainHelper;
class LineLog;
class OAuthManager;

class McpClient {
 public:
  // Idle limits of the requests: the attempt fails after this long without
  // data. Then bounds on a whole attempt, however the server trickles: a
  // check (initialize, one retry after a renewal, the notification) ends
  // well inside its 60 s tick, a statistics fetch inside its 600 s one.
  // A check that asks server/discover after a refused initialize takes up
  // to four calls; one that outlasts a tick makes that tick start nothing.
  // Tests shorten them.
  struct Timeouts {
    std::chrono::milliseconds call{std::chrono::seconds(15)};
    std::chrono::milliseconds notify{std::chrono::seconds(10)};
    std::chrono::milliseconds stats{std::chrono::seconds(10)};
    std::chrono::milliseconds callTotal{std::chrono::seconds(20)};
    std::chrono::milliseconds notifyTotal{std::chrono::seconds(10)};
    std::chrono::milliseconds statsTotal{std::chrono::seconds(60)};
    // Ending a check's session: short, as the next check waits for it.
    std::chrono::milliseconds endSession{std::chrono::seconds(5)};
  };

  struct Parts {
    const KeychainHelper& keychain;
    const InfoDictionary& info;
    // Renews the access token when the server answers a request with 401.
    OAuthManager& oauth;
    // The system log of the "[HealthCheck]" lines.
    LineLog& log;
    Timeouts timeouts{};
  };

  // How mcpCall frames a request: within the handshake's session (the session
  // id sent and taken from replies), or as a request of the stateless
  // revision (its _meta added to the params, its MCP-Protocol-Version and
  // Mcp-Method headers, no session id either way).
  enum class Framing { Session, Stateless };

  explicit McpClient(Parts parts) : parts_(std::move(parts)) {}
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // Never two at a time; neither throws. mcpCall yields the reply object picked
  // out by parseResponse, or nothing; mcpNotify whether the server answered
  // 2xx/3xx. A 401 to a request is answered by one renewal and one retry of
  // the same body.
  std::optional<nlohmann::json> mcpCall(const std::string& method, const nlohmann::json& params,
                                     Framing framing = Framing::Session);
  bool mcpNotify(const std::string& method);
  // Ends the session mcpSessionId names with a DELETE (the transport's way to
  // say the client is done with it). The server may refuse (405): then the
  // session lives until it times out there. Forgets the id once the server
  // has ended the session or no longer knows it.
  void mcpEndSession();
  // GET /api/stats, public and without credentials. Nothing when no reply
  // came or its body holds no figures; any status counts, as an error page
  // that is a JSON object still holds them.
  std::optional<KnowledgeStats> fetchStats();

  // MCP_SERVER_URL as stored, or the built-in base URL; read on every use.
  std::string mcpServerURL() const;
  // Only from the health-check task, or when none runs.
  const std::optional<std::string>& mcpSessionId() const { return mcpSessionId_; }

 private:
  // One attempt of mcpCall or mcpNotify; see mcp_client.cc.
  struct Attempt;

  Parts parts_;
  std::optional<std::string> mcpSessionId_;
  // The requests' and the statistics' connections, kept between ticks.
  HttpClientPool http_;
};

}  // namespace wistmoor
