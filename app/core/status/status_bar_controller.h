// The hub of WistmoorAuth's visible side: the tray item and its menu, the
// application's own MCP client, the 60-second health check with its
// reconnect action, and the 600-second knowledge-base statistics.
//
// One class spread over a few files by concern:
//   status_bar_controller.cc  construction, timers, observer, actions, menu
//   mcp_client.cc             mcpCall, mcpNotify, mcpServerURL
//   health_check.cc           checkHealth, reconnect
//   stats_fetch.cc            fetchStats
//
// Threads: every field but mcpSessionId_ and http_ (which locks) is read
// and written on the main thread only. Network work and keyring reads run in
// background tasks that hand results back by posting steps to the main
// thread, in order; nothing on the main thread waits on the keyring.
// mcpSessionId_ is touched only by the health-check task, of which at most
// one runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/core/credentials/access_token_reader.h"
#include "app/core/settings/info_dictionary.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/server/knowledge_stats.h"
#include "app/core/shared/job_ledger.h"
#include "app/core/shared/line_log.h"
#include "app/platform/menu_row.h"
#include "app/core/shared/notification_center.h"
#include "app/core/signin/oauth_manager.h"
#include "app/platform/event_loop.h"
#include "app/platform/status_item.h"
#include "common/http_client_pool.h"

namespace wistmoor {

class StatusBarController final : public std::enable_shared_from_this<StatusBarController> {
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
    EventLoop& loop;
    NotificationCenter& notificationCenter;
    std::shared_ptr<OAuthManager> oauth;
    StatusItem& statusItem;
    // The system log of the "[HealthCheck]" lines.
    LineLog& healthLog;
    Timeouts timeouts{};
    // Where each check and fetch is noted, for catching up after sleep; none
    // where nothing catches up.
    JobLedger* ledger = nullptr;
  };

  static constexpr std::chrono::seconds kHealthInterval{60};
  static constexpr std::chrono::seconds kStatsInterval{600};
  static constexpr const char* kStatusBarIcon = "StatusBarIcon";

  // Builds the menu, observes "WistmoorAuthStateChanged", starts both timers
  // and runs one health check and one statistics fetch. Main thread.
  static std::shared_ptr<StatusBarController> create(Parts parts);
  ~StatusBarController();
  StatusBarController(const StatusBarController&) = delete;
  StatusBarController& operator=(const StatusBarController&) = delete;

  // Rebuilds the whole menu from the current state, once the stored token
  // has been read off the main thread; returns at once. Calls that come
  // while a read runs give one rebuild after it. Main thread.
  void updateStatus();

  // The menu's actions and the observer. Main thread.
  void login();
  void logout();
  void reconnect();
  void quit();
  void onAuthChanged();
  // The keyring was locked at launch and is now open: the menu and the
  // check catch up at once instead of at the next tick.
  void onKeyringUnlocked();
  void perform(MenuAction action);

  // The health check: an MCP handshake with the stored token (or, with a
  // server that speaks only the stateless revision, server/discover), at
  // most one at a time. Main thread; returns at once, before the keyring is
  // read.
  void checkHealth();
  // Fetches the dashboard figures in the background. Main thread.
  void fetchStats();

  // How mcpCall frames a request: within the handshake's session (the
  // session id sent and taken from replies), or as a request of the
  // stateless revision (its _meta added to the params, its
  // MCP-Protocol-Version and Mcp-Method headers, no session id either way).
  enum class McpFraming { Session, Stateless };

  // The MCP client. Both block and run off the main thread, never two at a
  // time; neither throws. mcpCall yields the reply object picked out by
  // parseResponse, or nothing; mcpNotify whether the server answered 2xx/3xx.
  std::optional<nlohmann::json> mcpCall(const std::string& method, const nlohmann::json& params,
                                        McpFraming framing = McpFraming::Session);
  bool mcpNotify(const std::string& method);
  // Ends the session mcpSessionId names with a DELETE (the transport's way to
  // say the client is done with it). The server may refuse (405): then the
  // session lives until it times out there. Forgets the id once the server
  // has ended the session or no longer knows it.
  void mcpEndSession();
  // MCP_SERVER_URL as stored, or the built-in base URL; read on every use.
  std::string mcpServerURL() const;

  // State, for the desktop layer and tests. Main thread.
  const std::optional<bool>& mcpServerReachable() const { return mcpServerReachable_; }
  bool isCheckingHealth() const { return isCheckingHealth_; }
  const std::optional<KnowledgeStats>& stats() const { return stats_; }
  const MenuRows& menu() const { return menu_; }
  // Only from the health-check task, or when none runs.
  const std::optional<std::string>& mcpSessionId() const { return mcpSessionId_; }

 private:
  explicit StatusBarController(Parts parts);
  void start();

  // One attempt of mcpCall or mcpNotify; see mcp_client.cc.
  struct Attempt;
  void runCheck();
  void checkHealthWith(const Result<std::optional<std::string>>& token);

  // What the menu shows of the stored token, derived from one read.
  struct TokenFacts {
    bool signedIn = false;
    bool expired = false;
    std::optional<std::string> displayName;
  };
  void rebuild(const Result<std::optional<std::string>>& token);

  Parts parts_;
  std::shared_ptr<AccessTokenReader> tokenReader_;
  // Only the newest updateStatus() rebuilds; older ones share its read or
  // would show what it shows a moment later.
  std::uint64_t rebuildsAsked_ = 0;
  // From the last read that the keyring answered; a read it failed keeps
  // the menu's last state.
  TokenFacts tokenFacts_;
  MenuRows menu_;
  std::unique_ptr<RepeatingTimer> healthTimer_;
  std::optional<bool> mcpServerReachable_;
  std::optional<std::string> mcpSessionId_;
  bool isCheckingHealth_ = false;
  std::optional<KnowledgeStats> stats_;
  std::unique_ptr<RepeatingTimer> statsTimer_;
  std::uint64_t observerId_ = 0;
  // The MCP client's and the statistics' connections, kept between ticks.
  HttpClientPool http_;
};

}  // namespace wistmoor
