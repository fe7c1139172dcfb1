// One JSON-RPC request or notification per HTTP POST to <base URL>/mcp with
// the stored access token and the session id the server handed out, or,
// framed for the stateless revision, with that revision's metadata and
// headers instead of a session.
#include "app/core/server/mcp_client.h"

#include <random>

#include "app/core/credentials/keychain_helper.h"
#include "app/core/server/log_excerpt.h"
#include "app/core/server/mcp_response.h"
#include "app/core/server/stateless_mcp.h"
#include "app/core/settings/info_dictionary.h"
#include "app/core/shared/line_log.h"
#include "app/core/shared/url_encoding.h"
#include "app/core/signin/oauth_manager.h"
#include "common/http_client.h"

namespace wistmoor {

namespace {

// JSON-RPC ids are drawn, not counted: 1 to 99999, repeats allowed.
int randomRequestId() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(1, 99999)(generator);
}

// Compact JSON; nothing when it cannot be written (text that is not UTF-8),
// and the request then goes out without a body.
std::optional<std::string> serialise(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string statusLine(const std::string& prefix, const HttpResponse& reply) {
  return prefix + "HTTP " + std::to_string(reply.status) + " body=" + bodyExcerpt(reply.body);
}

bool isInRange(long status, long low, long high) { return status >= low && status <= high; }

}  // namespace

std::string McpClient::mcpServerURL() const { return parts_.info.mcpServerUrl(); }

// One request as built: the headers in their order, the body, the limit.
struct McpClient::Attempt {
  HttpRequest request;
  std::optional<std::string> body;
  HttpClientPool* connections = nullptr;

  static std::optional<Attempt> build(McpClient& client, const nlohmann::json& message, bool expectsReply,
                                      Framing framing, std::chrono::milliseconds idle,
                                      std::chrono::milliseconds total) {
    auto token = client.parts_.keychain.accessToken();
    if (!token) return std::nullopt;
    Attempt attempt;
    attempt.connections = &client.http_;
    attempt.request.method = "POST";
    attempt.request.url = client.mcpServerURL() + "/mcp";
    if (!isParsableUrl(attempt.request.url)) return std::nullopt;
    attempt.request.headers.push_back({"Authorization", "Bearer " + *token});
    attempt.request.headers.push_back({"Content-Type", "application/json"});
    if (expectsReply) attempt.request.headers.push_back({"Accept", "text/event-stream, application/json"});
    if (framing == Framing::Stateless) {
      // The revision's routing headers, which its servers check against the
      // body: they come from the same message.
      attempt.request.headers.push_back({"MCP-Protocol-Version", kStatelessRevision});
      attempt.request.headers.push_back({"Mcp-Method", message.value("method", "")});
    } else if (client.mcpSessionId_) {
      // The session belongs to this server: a redirect elsewhere leaves it out.
      attempt.request.headers.push_back({"Mcp-Session-Id", *client.mcpSessionId_, /*sameOriginOnly=*/true});
    }
    attempt.request.idleTimeout = idle;
    attempt.request.totalTimeout = total;
    attempt.body = serialise(message);
    return attempt;
  }

  // The reply, or nothing when none came in time or whole (no connection,
  // time-out, TLS, a body beyond the collected limit, a redirect loop).
  std::optional<HttpResponse> send() {
    if (body)
      request.body = std::string_view(*body);
    else
      request.body.reset();
    auto http = connections->take();
    auto sent = http->send(request);
    if (!sent.ok()) return std::nullopt;
    return std::move(sent).value();
  }

  void replaceToken(const std::string& token) { request.headers.front().value = "Bearer " + token; }
};

std::optional<nlohmann::json> McpClient::mcpCall(const std::string& method, const nlohmann::json& params,
                                              Framing framing) {
  const bool stateless = framing == Framing::Stateless;
  nlohmann::json requestParams = params.is_object() ? params : nlohmann::json::object();
  if (stateless) requestParams = withStatelessMeta(std::move(requestParams));
  const nlohmann::json message = {
      {"jsonrpc", "2.0"},
      {"id", randomRequestId()},
      {"method", method},
      {"params", std::move(requestParams)},
  };
  auto attempt = Attempt::build(*this, message, /*expectsReply=*/true, framing, parts_.timeouts.call,
                                parts_.timeouts.callTotal);
  if (!attempt) return std::nullopt;
  LineLog& log = parts_.log;
  const std::string tag = "[HealthCheck] " + method + ": ";

  auto reply = attempt->send();
  if (!reply) {
    log.writeLine(tag + "network error");
    return std::nullopt;
  }
  log.writeLine(statusLine(tag, *reply));
  // Taken from every reply to the first attempt, whatever its status. A
  // value that could never be sent back would fail every later request
  // before it left, so it is not taken. A stateless request belongs to no
  // session: whatever its reply names is not the handshake's. Nor does a
  // reply from where a redirect led name one for this server.
  if (auto sessionId = reply->header("Mcp-Session-Id");
      !stateless && reply->fromRequestOrigin && sessionId && isSendableHeaderValue(*sessionId))
    mcpSessionId_ = std::move(*sessionId);

  if (reply->status != 401) {
    if (isInRange(reply->status, 200, 499)) return parseResponse(reply->body);
    return std::nullopt;
  }

  log.writeLine(tag + "401, refreshing token...");
  parts_.oauth.refreshAccessToken();
  auto token = parts_.keychain.accessToken();
  if (!token) {
    log.writeLine(tag + "refresh failed, no new token");
    return std::nullopt;
  }
  // The same body and id, and the session id as first sent.
  attempt->replaceToken(*token);
  auto retry = attempt->send();
  if (!retry) {
    log.writeLine(tag + "retry network error");
    return std::nullopt;
  }
  log.writeLine(statusLine(tag + "retry ", *retry));
  if (isInRange(retry->status, 200, 499)) return parseResponse(retry->body);
  return std::nullopt;
}

bool McpClient::mcpNotify(const std::string& method) {
  const nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}};
  auto attempt = Attempt::build(*this, message, /*expectsReply=*/false, Framing::Session, parts_.timeouts.notify,
                                parts_.timeouts.notifyTotal);
  if (!attempt) return false;
  auto reply = attempt->send();
  if (!reply) return false;
  parts_.log.writeLine("[HealthCheck] notify " + method + ": HTTP " + std::to_string(reply->status));
  return isInRange(reply->status, 200, 399);
}

void McpClient::mcpEndSession() {
  if (!mcpSessionId_) return;
  auto token = parts_.keychain.accessToken();
  if (!token) return;
  HttpRequest request;
  request.method = "DELETE";
  request.url = mcpServerURL() + "/mcp";
  if (!isParsableUrl(request.url)) return;
  request.headers = {{"Authorization", "Bearer " + *token},
                     {"Mcp-Session-Id", *mcpSessionId_, /*sameOriginOnly=*/true}};
  request.idleTimeout = parts_.timeouts.endSession;
  request.totalTimeout = parts_.timeouts.endSession;
  auto sent = http_.take()->send(request);
  if (!sent.ok()) {
    parts_.log.writeLine("[HealthCheck] end session: network error");
    return;
  }
  const long status = sent.value().status;
  parts_.log.writeLine("[HealthCheck] end session: HTTP " + std::to_string(status));
  // Ended, or unknown to the server: the next handshake must not name it.
  if (isInRange(status, 200, 299) || status == 404) mcpSessionId_.reset();
}

std::optional<KnowledgeStats> McpClient::fetchStats() {
  HttpRequest request;
  request.method = "GET";
  request.url = mcpServerURL() + "/api/stats";
  request.idleTimeout = parts_.timeouts.stats;
  request.totalTimeout = parts_.timeouts.statsTotal;
  if (!isParsableUrl(request.url)) return std::nullopt;
  auto sent = http_.take()->send(request);
  // Any status: an error page that is a JSON object still counts.
  if (!sent.ok()) return std::nullopt;
  return readKnowledgeStats(sent.value().body);
}

}  // namespace wistmoor
