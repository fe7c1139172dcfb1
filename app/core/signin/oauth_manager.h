// Signs the user in to the OpenID Connect provider (authorization code with
// PKCE, S256) in the browser, keeps the access token fresh on a 240-second
// timer, and signs out. Tokens live only in the keyring; callers learn the
// outcome of a sign-in or renewal by reading the keyring back.
//
// A renewal that the provider refuses signs the user out. One that meets a
// passing fault (no reply, an answer that is not the provider's refusal,
// such as a 5xx or a proxy's error page, a keyring that did not answer)
// keeps both tokens and is owed: it is tried again after a back-off of 15,
// 30, 60, 120 and then every 240 seconds, at once when the network comes
// back, and at once when a keyring read succeeds again.
//
// Every sign-in and sign-out starts a new generation. A renewal belongs to
// the generation it started in and writes nothing once that has ended, so a
// slow renewal can neither undo a sign-out nor overwrite a newer sign-in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/settings/info_dictionary.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/shared/job_ledger.h"
#include "app/core/shared/line_log.h"
#include "app/core/shared/notification_center.h"
#include "app/core/push/push_manager.h"
#include "app/platform/auth_session.h"
#include "app/platform/event_loop.h"
#include "app/platform/network_reachability.h"
#include "app/platform/notifier.h"
#include "common/http_client_pool.h"

namespace wistmoor {

class OAuthManager final : public std::enable_shared_from_this<OAuthManager> {
 public:
  struct Parts {
    const KeychainHelper& keychain;
    const InfoDictionary& info;
    EventLoop& loop;
    AuthSession& authSession;
    Notifier& notifier;
    NotificationCenter& notificationCenter;
    std::shared_ptr<PushManager> push;
    LineLog& log;
    // Where the timer's starts and successful renewals are noted, for
    // catching up after sleep; none where nothing catches up.
    JobLedger* ledger = nullptr;
  };

  static constexpr std::string_view kClientId = "wistmoor-mcp";
  static constexpr std::string_view kScope = "openid offline_access";
  static constexpr std::chrono::seconds kRefreshInterval{240};
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // The waits before each retry of an owed renewal; the last one repeats.
  static constexpr std::array<std::chrono::seconds, 5> kRetryDelays{
      std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120),
      kRefreshInterval};
  // An access token this close to its "exp" is renewed when next looked at.
  static constexpr std::chrono::seconds kRenewBeforeExpiry{60};

  static std::shared_ptr<OAuthManager> create(Parts parts);

  // Starts a browser sign-in with a new PKCE verifier and a new state, and
  // returns at once. Main thread.
  void login();

  // Takes the callback URL of the sign-in. Only a callback that carries the
  // pending sign-in's state counts; another writes one line and changes
  // nothing. A counted one ends the sign-in: with a line when it names
  // another issuer in "iss" than the one the sign-in started with (its code
  // is not redeemed), with its "error" in a line, or with the code exchange
  // in the background. Nothing happens without a pending sign-in, or
  // without a "code" or "error" item.
  void handleCallback(std::string_view url);

  // (Re)starts the one 240-second refresh timer on the main loop; safe from
  // any thread. The first tick comes a full interval from now. A renewal
  // owed so far starts afresh on the regular interval.
  void scheduleTokenRefresh();

  // Starts the refresh timer as scheduleTokenRefresh() does, unless one
  // already runs: at launch, a renewal asked for by the first health check
  // may have failed already, and its back-off must go on, not start over.
  void scheduleTokenRefreshIfNone();

  // Blocking; run off the main thread. Renews the access token with the
  // stored refresh token. While a renewal of the current sign-in is under
  // way, a second call sends nothing and returns when that one has ended,
  // so its caller reads what that one stored: a provider that rotates
  // refresh tokens never sees one twice. A refused renewal signs the user
  // out, unless the sign-in it renewed has ended meanwhile; one that meets a
  // passing fault leaves the tokens as they are and is owed.
  void refreshAccessToken();

  // Any thread; returns at once. Given the access token a keyring read has
  // just returned: renews in the background when a renewal is owed because
  // the keyring did not answer (it does now), or when none is owed and the
  // token's "exp" is less than kRenewBeforeExpiry away. A token without
  // "exp" is left to the timer.
  void renewIfDue(const std::string& accessToken,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Owed renewals are retried the moment the network is reachable again.
  // Main thread, once, before the loop runs; the network outlives this.
  void watchNetwork(NetworkReachability& network);

  // Whether a renewal of the current sign-in met a passing fault and waits
  // for its retry.
  bool isRenewalOwed() const;

  // Blocking (keyring); run off the main thread. Ends the sign-in: stops
  // the timer, starts the push unregistration with the tokens it needs,
  // deletes both tokens and posts the state change on the main thread.
  void logout();

  bool hasRefreshTimer() const;

  std::string keycloakIssuer() const { return parts_.info.keycloakIssuer(); }
  std::string authorizationEndpoint() const { return authorizationEndpointOf(keycloakIssuer()); }
  static std::string authorizationEndpointOf(const std::string& issuer) {
    return issuer + "/protocol/openid-connect/auth";
  }
  std::string tokenEndpoint() const { return tokenEndpointOf(keycloakIssuer()); }
  static std::string tokenEndpointOf(const std::string& issuer) { return issuer + "/protocol/openid-connect/token"; }

  // The authorization endpoint with its query replaced by the six sign-in
  // items and the state; nothing when the endpoint does not parse as a URL.
  static std::optional<std::string> authorizationUrl(const std::string& endpoint, const std::string& challenge,
                                                     const std::string& state);
  static std::string exchangeBody(const std::string& code, const std::string& verifier);
  static std::string refreshBody(const std::string& refreshToken);

 private:
  explicit OAuthManager(Parts parts);

  // Whether a callback belongs to the pending sign-in; one that does not is
  // noted in a line.
  bool isPendingSignInsCallback(std::string_view url);

  // Background task of a sign-in, at the token endpoint of the issuer it
  // started with.
  void exchangeCode(const std::string& code, const std::string& verifier, const std::string& issuer);

  // Where a renewal started: the generation and the renewals that had
  // succeeded in it by then.
  struct RenewalStart {
    std::uint64_t generation;
    std::uint64_t succeeded;
  };
  // refreshAccessToken(), or with `tick` the refresh timer's tick: the
  // timer that change `tick` placed. A tick of a timer that a renewal has
  // since put back on its interval (its replacement is on its way to the
  // main thread) sends nothing: the token is seconds old.
  void renewNow(std::optional<std::uint64_t> tick);
  // A renewal that did not come from the timer puts it back on its
  // interval, so that its next tick is a full interval after this token.
  void renew(const RenewalStart& start, const std::string& refreshToken, bool fromTick);
  // After a passing fault: unless the sign-in has ended, the renewal is
  // owed, the refresh timer ticks after the next back-off delay, and one
  // line says why and when.
  enum class Fault { NoReply, Keyring };
  void retryLater(const RenewalStart& start, Fault fault, const std::string& reason);
  // With tokenMutex_ held: a renewal that is no longer owed puts the timer
  // back on the regular interval. True when it was owed: placeTimer() is
  // then due once the locks are released.
  bool endBackOff();
  // With mutex_ held: the refresh timer wanted from now on (none: nothing),
  // started afresh even when the interval is the same.
  void wantTimer(std::optional<std::chrono::milliseconds> interval);
  // Makes the timer on the main thread what was last wanted: from another
  // thread by a posted step. Call without the locks.
  void placeTimer();
  void renewInBackground();
  // logout(), or with `failed`, the sign-out after that renewal failed: it
  // happens only while its generation lasts and no renewal succeeded since.
  void signOut(const std::optional<RenewalStart>& failed);

  Parts parts_;
  // Guards the verifier and the wanted timer, which the main thread and
  // background tasks (a sign-in's scheduling, a renewal's back-off, a failed
  // renewal's sign-out) all change.
  mutable std::mutex mutex_;
  std::optional<std::string> codeVerifier_;
  // The pending sign-in's state: set by login(), cleared by the callback
  // that ends it. A callback must carry it back.
  std::optional<std::string> pendingState_;
  // The issuer the pending sign-in was started with: its code is redeemed
  // there, and a callback's "iss" must name it.
  std::string pendingIssuer_;
  // The refresh timer as wanted, and how many changes have been asked for;
  // placeTimer() makes the one timer follow on the main thread.
  std::optional<std::chrono::milliseconds> wantedInterval_;
  std::uint64_t wantedTimer_ = 0;
  std::uint64_t placedTimer_ = 0;  // the change the timer follows
  // Started, stopped and replaced on the main thread only, so exactly one
  // runs while one is wanted.
  std::unique_ptr<RepeatingTimer> refreshTimer_;
  // A renewal that met a passing fault; while set, refreshTimer_ ticks at
  // its back-off delay. Cleared by a renewal that ends otherwise, a sign-out
  // and a new schedule (a new sign-in).
  struct Owed {
    Fault fault;
    std::size_t failures;
  };
  std::optional<Owed> owed_;

  // Guards the generation and the renewal under way, and is held across
  // every write of the token items, so that a write and the check of the
  // generation it belongs to are one step. Taken before mutex_, never after.
  std::mutex tokenMutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t renewalsSucceeded_ = 0;
  struct Renewal {
    std::uint64_t id;
    std::uint64_t generation;
    std::shared_future<void> done;
  };
  std::optional<Renewal> renewal_;
  std::uint64_t renewalsStarted_ = 0;
  // Token requests reuse the provider connection an earlier one left open.
  HttpClientPool http_;
};

}  // namespace wistmoor
