// The hub of WistmoorAuth's visible side: the tray item and its menu, the
// 60-second health check with its reconnect action, and the 600-second
// knowledge-base statistics, both asked of the app's MCP client.
//
// Threads: every field but mcpClient_ is read and written on the main
// thread only. Network work and keyring reads run in background tasks that
// hand results back by posting steps to the main thread, in order; nothing
// on the main thread waits on the keyring. The client is used only from
// those tasks (see mcp_client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/credentials/access_token_reader.h"
#include "app/core/settings/info_dictionary.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/server/knowledge_stats.h"
#include "app/core/server/mcp_client.h"
#include "app/core/shared/job_ledger.h"
#include "app/core/shared/line_log.h"
#include "app/platform/menu_row.h"
#include "app/core/shared/notification_center.h"
#include "app/core/signin/oauth_manager.h"
#include "app/platform/event_loop.h"
#include "app/platform/status_item.h"

namespace wistmoor {

class StatusBarController final : public std::enable_shared_from_this<StatusBarController> {
 public:
  // The client's time limits.
  using Timeouts = McpClient::Timeouts;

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

  // The health check (see health_check.h) with the stored token, at most
  // one at a time. Main thread; returns at once, before the keyring is read.
  void checkHealth();
  // Fetches the dashboard figures in the background. The last fetch to
  // complete wins; a failure keeps the figures shown. Main thread.
  void fetchStats();

  // State, for the desktop layer and tests. Main thread.
  const std::optional<bool>& mcpServerReachable() const { return mcpServerReachable_; }
  bool isCheckingHealth() const { return isCheckingHealth_; }
  const std::optional<KnowledgeStats>& stats() const { return stats_; }
  const MenuRows& menu() const { return menu_; }
  // The client the check and the fetch use; off the main thread, or when
  // neither runs.
  McpClient& mcpClient() { return mcpClient_; }

 private:
  explicit StatusBarController(Parts parts);
  void start();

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
  bool isCheckingHealth_ = false;
  std::optional<KnowledgeStats> stats_;
  std::unique_ptr<RepeatingTimer> statsTimer_;
  std::uint64_t observerId_ = 0;
  McpClient mcpClient_;
};

}  // namespace wistmoor
