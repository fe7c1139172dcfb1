#include "app/core/signin/oauth_manager.h"

#include <algorithm>

#include "app/core/signin/callback_url.h"
#include "app/core/credentials/jwt_helper.h"
#include "app/core/signin/pkce.h"
#include "app/core/signin/token_reply.h"
#include "app/core/shared/url_encoding.h"
#include "common/http_client.h"
#include "common/text.h"

namespace wistmoor {

namespace {

constexpr const char* kExchangeFailed = "[OAuth] token exchange 失敗";

// POSTs a form to the token endpoint. The reply's status is not examined:
// a provider error comes back as a JSON object without "access_token". A
// token reply is small, so the whole exchange is bounded as well: a provider
// that keeps trickling bytes cannot hold a renewal (and the checks that wait
// for it) for ever. A redirect is not followed: the form holds a code or a
// refresh token, and a 3xx comes back as a reply without "access_token".
Result<HttpResponse, HttpError> postForm(HttpClient& http, const std::string& url, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = body;
  request.idleTimeout = OAuthManager::kRequestTimeout;
  request.totalTimeout = OAuthManager::kRequestTimeout;
  request.followRedirects = false;
  return http.send(request);
}

// Whether the token's "exp" lies less than `margin` after now; a token
// without one says nothing.
bool expiresWithin(const std::string& token, std::chrono::seconds margin, std::chrono::system_clock::time_point now) {
  auto claims = JWTHelper::decode(token);
  if (!claims || !claims->exp) return false;
  return *claims->exp - std::chrono::duration<double>(now.time_since_epoch()) < margin;
}

}  // namespace

std::shared_ptr<OAuthManager> OAuthManager::create(Parts parts) {
  return std::shared_ptr<OAuthManager>(new OAuthManager(std::move(parts)));
}

OAuthManager::OAuthManager(Parts parts) : parts_(std::move(parts)) {}

std::optional<std::string> OAuthManager::authorizationUrl(const std::string& endpoint, const std::string& challenge,
                                                          const std::string& state) {
  if (!isParsableUrl(endpoint)) return std::nullopt;
  // Only the query is replaced: a fragment (everything from the first "#",
  // which an issuer with a "#" makes of the appended path) stays as it is.
  std::size_t hash = endpoint.find('#');
  std::string fragment = hash == std::string::npos ? std::string() : endpoint.substr(hash);
  std::string base = endpoint.substr(0, std::min(hash, endpoint.find('?')));
  return base + "?" +
         buildQuery({{"client_id", std::string(kClientId)},
                     {"redirect_uri", std::string(kRedirectUri)},
                     {"response_type", "code"},
                     {"scope", std::string(kScope)},
                     {"code_challenge", challenge},
                     {"code_challenge_method", "S256"},
                     {"state", state}}) +
         fragment;
}

// Every value is form-encoded. For the values a provider hands out (and the
// fixed client id and redirect URI) that changes no byte; it keeps a code
// carrying "&", "+" or "%" from turning into other fields or another code.
std::string OAuthManager::exchangeBody(const std::string& code, const std::string& verifier) {
  return buildQuery({{"grant_type", "authorization_code"},
                     {"client_id", std::string(kClientId)},
                     {"code", code},
                     {"redirect_uri", std::string(kRedirectUri)},
                     {"code_verifier", verifier}});
}

std::string OAuthManager::refreshBody(const std::string& refreshToken) {
  return buildQuery({{"grant_type", "refresh_token"},
                     {"client_id", std::string(kClientId)},
                     {"refresh_token", refreshToken}});
}

void OAuthManager::login() {
  auto verifier = generateCodeVerifier();
  // The callback scheme is open to every page and program of the desktop:
  // the state, 256 bits from the same secure source as the verifier, tells
  // this sign-in's callback from one opened by anybody else.
  auto state = generateCodeVerifier();
  if (!verifier.ok() || !state.ok()) {
    parts_.log.writeLine("[OAuth] auth session error: " +
                         (verifier.ok() ? state.error().message : verifier.error().message));
    return;
  }
  // Read once: the code goes back to the issuer that the browser was sent
  // to, whatever the settings say by the time the callback comes.
  const std::string issuer = keycloakIssuer();
  const std::string endpoint = authorizationEndpointOf(issuer);
  auto url = authorizationUrl(endpoint, codeChallenge(verifier.value()), state.value());
  {
    std::lock_guard lock(mutex_);
    codeVerifier_ = verifier.value();
    pendingState_ = state.value();
    pendingIssuer_ = issuer;
  }
  if (!url) {
    parts_.log.writeLine("[OAuth] auth session error: the sign-in address is not a valid URL: " +
                         logExcerpt(endpoint));
    return;
  }

  std::weak_ptr<OAuthManager> weak = weak_from_this();
  LineLog* log = &parts_.log;
  parts_.authSession.start(
      *url, std::string(kCallbackScheme),
      [weak, log](Result<std::string> callback) {
        auto self = weak.lock();
        if (callback.ok()) {
          if (self) self->handleCallback(callback.value());
          return;
        }
        log->writeLine("[OAuth] auth session error: " + callback.error().message);
      },
      [weak](const std::string& callback) {
        auto self = weak.lock();
        return self && self->isPendingSignInsCallback(callback);
      });
}

bool OAuthManager::isPendingSignInsCallback(std::string_view url) {
  std::optional<std::string> expected;
  {
    std::lock_guard lock(mutex_);
    expected = pendingState_;
  }
  if (!expected) return false;
  if (callbackStateMatches(url, *expected)) return true;
  // Whoever opened it learns nothing and the sign-in goes on; the line says
  // what came, in the peer's words cut and escaped.
  auto items = callbackItems(url);
  std::string line = "[OAuth] callback ignored: its state does not match the pending sign-in";
  if (items && items->error) line += " (error=" + logExcerpt(*items->error) + ")";
  parts_.log.writeLine(line);
  return false;
}

void OAuthManager::handleCallback(std::string_view url) {
  std::optional<std::string> verifier;
  std::string issuer;
  {
    std::lock_guard lock(mutex_);
    if (!pendingState_ || !codeVerifier_) return;
    verifier = codeVerifier_;
    issuer = pendingIssuer_;
  }
  if (!isPendingSignInsCallback(url)) return;
  {
    // The callback ends the sign-in: its state is spent, so a replay of the
    // same URL is refused.
    std::lock_guard lock(mutex_);
    pendingState_.reset();
  }
  auto items = callbackItems(url);
  if (!items) return;
  // A provider that names itself must be the one this sign-in went to: a
  // code another issuer's answer carries is never sent to this one's token
  // endpoint (a mix-up). The state matched, so this sign-in is spent.
  if (items->iss && *items->iss != issuer) {
    parts_.log.writeLine("[OAuth] auth session error: the callback's iss " + logExcerpt(*items->iss) +
                         " is not the issuer this sign-in started with (" + logExcerpt(issuer) +
                         "); its code is not redeemed, sign in again");
    return;
  }
  if (items->error) {
    parts_.log.writeLine("[OAuth] auth session error: the provider answered error=" + logExcerpt(*items->error));
    return;
  }
  if (!items->code) return;
  auto self = shared_from_this();
  parts_.loop.runInBackground([self, code = *items->code, verifier = *verifier, issuer = std::move(issuer)] {
    self->exchangeCode(code, verifier, issuer);
  });
}

void OAuthManager::exchangeCode(const std::string& code, const std::string& verifier, const std::string& issuer) {
  std::string endpoint = tokenEndpointOf(issuer);
  if (!isParsableUrl(endpoint)) return;
  auto sent = postForm(*http_.take(), endpoint, exchangeBody(code, verifier));
  if (!sent.ok()) {
    if (sent.error().kind != HttpError::Kind::InvalidUrl) parts_.log.writeLine(kExchangeFailed);
    return;
  }
  auto reply = readTokenReply(sent.value().body);
  if (!reply) {
    parts_.log.writeLine(kExchangeFailed);
    return;
  }

  {
    // A new generation: a renewal still under way for the previous sign-in
    // (perhaps of another account) stores nothing over these tokens.
    std::lock_guard tokens(tokenMutex_);
    ++generation_;
    parts_.keychain.setAccessToken(reply->accessToken);
    // A sign-in without a refresh token must not leave an older one behind.
    parts_.keychain.setRefreshToken(reply->refreshToken);
    scheduleTokenRefresh();
  }
  parts_.push->registerTokenWithServer();

  auto self = shared_from_this();
  parts_.loop.postToMain([self] {
    self->parts_.notificationCenter.post(kAuthStateChanged);
    self->parts_.notifier.add({"login-success", "Wistmoor", "登入成功！MCP 已準備就緒。"});
  });
  parts_.log.writeLine("[OAuth] 登入成功，token 已存入 Keychain");
}

void OAuthManager::wantTimer(std::optional<std::chrono::milliseconds> interval) {
  wantedInterval_ = interval;
  ++wantedTimer_;
}

void OAuthManager::placeTimer() {
  if (!parts_.loop.isMainThread()) {
    std::weak_ptr<OAuthManager> weak = weak_from_this();
    parts_.loop.postToMain([weak] {
      if (auto self = weak.lock()) self->placeTimer();
    });
    return;
  }
  std::optional<std::chrono::milliseconds> interval;
  std::uint64_t placed = 0;
  {
    std::lock_guard lock(mutex_);
    // Several changes may have been asked for before this step ran: the
    // last one is placed, once.
    if (placedTimer_ == wantedTimer_) return;
    placedTimer_ = placed = wantedTimer_;
    interval = wantedInterval_;
  }
  // The old timer goes before the new one comes: never two.
  if (refreshTimer_) refreshTimer_->stop();
  refreshTimer_.reset();
  if (!interval) return;
  std::weak_ptr<OAuthManager> weak = weak_from_this();
  EventLoop* loop = &parts_.loop;
  refreshTimer_ = loop->startRepeatingTimer(*interval, [weak, loop, placed] {
    if (auto self = weak.lock()) loop->runInBackground([self, placed] { self->renewNow(placed); });
  });
}

void OAuthManager::scheduleTokenRefresh() {
  {
    std::lock_guard lock(mutex_);
    wantTimer(kRefreshInterval);
    owed_.reset();
  }
  placeTimer();
  if (parts_.ledger) parts_.ledger->noteRun(JobLedger::Job::Renewal);
}

void OAuthManager::scheduleTokenRefreshIfNone() {
  {
    std::lock_guard lock(mutex_);
    if (wantedInterval_) return;
    wantTimer(kRefreshInterval);
  }
  placeTimer();
  if (parts_.ledger) parts_.ledger->noteRun(JobLedger::Job::Renewal);
}

bool OAuthManager::hasRefreshTimer() const {
  std::lock_guard lock(mutex_);
  return wantedInterval_.has_value();
}

bool OAuthManager::isRenewalOwed() const {
  std::lock_guard lock(mutex_);
  return owed_.has_value();
}

void OAuthManager::renewInBackground() {
  auto self = shared_from_this();
  parts_.loop.runInBackground([self] { self->refreshAccessToken(); });
}

void OAuthManager::renewIfDue(const std::string& accessToken, std::chrono::system_clock::time_point now) {
  bool due;
  {
    std::lock_guard lock(mutex_);
    // While owed, the back-off paces the retries; only the keyring's
    // answer is news that makes one worth trying now.
    due = owed_ ? owed_->fault == Fault::Keyring : expiresWithin(accessToken, kRenewBeforeExpiry, now);
  }
  if (due) renewInBackground();
}

void OAuthManager::watchNetwork(NetworkReachability& network) {
  std::weak_ptr<OAuthManager> weak = weak_from_this();
  network.whenReachableAgain([weak] {
    auto self = weak.lock();
    if (!self || !self->isRenewalOwed()) return;
    self->parts_.log.writeLine("[OAuth] the network is back: renewing now");
    self->renewInBackground();
  });
}

void OAuthManager::refreshAccessToken() { renewNow(std::nullopt); }

void OAuthManager::renewNow(std::optional<std::uint64_t> tick) {
  std::promise<void> finished;
  std::uint64_t id = 0;
  RenewalStart start{};
  std::optional<std::string> refreshToken;
  bool backOffEnded = false;
  {
    std::unique_lock tokens(tokenMutex_);
    if (renewal_ && renewal_->generation == generation_) {
      auto done = renewal_->done;
      tokens.unlock();
      done.wait();
      return;
    }
    if (tick) {
      std::lock_guard lock(mutex_);
      if (*tick != wantedTimer_) return;
    }
    // Read under the lock: the token belongs to this generation.
    auto stored = parts_.keychain.read(KeychainHelper::kRefreshTokenKey);
    start = {generation_, renewalsSucceeded_};
    if (!stored.ok()) {
      // Not the same as a missing token: the sign-in is still there, only
      // its refresh token could not be had just now.
      tokens.unlock();
      retryLater(start, Fault::Keyring, "keyring: " + logExcerpt(stored.error().message));
      return;
    }
    refreshToken = std::move(stored.value());
    if (!refreshToken) {
      // Nothing to retry with: the regular timer goes on as before.
      backOffEnded = endBackOff();
    } else {
      id = ++renewalsStarted_;
      renewal_ = Renewal{id, generation_, finished.get_future().share()};
    }
  }
  if (!refreshToken) {
    if (backOffEnded) placeTimer();
    return;
  }
  renew(start, *refreshToken, tick.has_value());
  {
    std::lock_guard tokens(tokenMutex_);
    if (renewal_ && renewal_->id == id) renewal_.reset();
  }
  finished.set_value();
}

void OAuthManager::renew(const RenewalStart& start, const std::string& refreshToken, bool fromTick) {
  // An endpoint that is no URL gets nothing sent, now or on a retry: the
  // timer goes back to its regular interval.
  auto unusable = [this, &start] {
    bool backOffEnded = false;
    {
      std::lock_guard tokens(tokenMutex_);
      if (generation_ == start.generation) backOffEnded = endBackOff();
    }
    if (backOffEnded) placeTimer();
  };
  std::string endpoint = tokenEndpoint();
  if (!isParsableUrl(endpoint)) return unusable();
  auto sent = postForm(*http_.take(), endpoint, refreshBody(refreshToken));
  if (!sent.ok()) {
    if (sent.error().kind == HttpError::Kind::InvalidUrl) return unusable();
    retryLater(start, Fault::NoReply, logExcerpt(sent.error().message));
    return;
  }
  const HttpResponse& response = sent.value();
  RenewalReply reply = classifyRenewalReply(response.status, response.header("Content-Type"), response.body);
  if (reply.kind == RenewalReply::Kind::Rejected) {
    signOut(start);
    return;
  }
  if (reply.kind == RenewalReply::Kind::Retry) {
    retryLater(start, Fault::NoReply, reply.reason);
    return;
  }
  bool recovered = false, rephased = false;
  {
    std::lock_guard tokens(tokenMutex_);
    // Signed out or signed in anew meanwhile: the reply belongs to a sign-in
    // that has ended.
    if (generation_ != start.generation) return;
    // The refresh token first: a rotating provider has consumed the old one,
    // and a caller may use the new access token as soon as it is stored.
    // The provider may keep the refresh token; then the stored one stays valid.
    if (reply.tokens.refreshToken) parts_.keychain.setRefreshToken(reply.tokens.refreshToken);
    parts_.keychain.setAccessToken(reply.tokens.accessToken);
    ++renewalsSucceeded_;
    recovered = endBackOff();
    if (!recovered && !fromTick) {
      // A check's renewal just before a tick would otherwise be followed
      // by the tick's, a grant the provider need not have given.
      std::lock_guard lock(mutex_);
      if (wantedInterval_) wantTimer(kRefreshInterval);
      rephased = wantedInterval_.has_value();
    }
  }
  if (recovered || rephased) placeTimer();
  if (recovered) parts_.log.writeLine("[OAuth] token refresh 成功，已恢復");
  if (parts_.ledger) parts_.ledger->noteRun(JobLedger::Job::Renewal);
}

void OAuthManager::retryLater(const RenewalStart& start, Fault fault, const std::string& reason) {
  std::chrono::seconds delay;
  {
    std::lock_guard tokens(tokenMutex_);
    // A sign-out or a new sign-in meanwhile: nothing of this one is owed.
    if (generation_ != start.generation) return;
    std::lock_guard lock(mutex_);
    std::size_t failures = owed_ ? owed_->failures + 1 : 1;
    delay = kRetryDelays[std::min(failures, kRetryDelays.size()) - 1];
    owed_ = Owed{fault, failures};
    // The one refresh timer now ticks at the back-off delay, so the regular
    // tick cannot land between two retries.
    wantTimer(delay);
  }
  placeTimer();
  parts_.log.writeLine("[OAuth] token refresh 失敗（" + reason + "），" + std::to_string(delay.count()) +
                       " 秒後重試");
}

bool OAuthManager::endBackOff() {
  std::lock_guard lock(mutex_);
  if (!owed_) return false;
  owed_.reset();
  wantTimer(kRefreshInterval);
  return true;
}

void OAuthManager::logout() { signOut(std::nullopt); }

void OAuthManager::signOut(const std::optional<RenewalStart>& failed) {
  {
    std::lock_guard tokens(tokenMutex_);
    if (failed && (failed->generation != generation_ || failed->succeeded != renewalsSucceeded_)) return;
    ++generation_;
    {
      std::lock_guard lock(mutex_);
      wantTimer(std::nullopt);
      owed_.reset();
    }
    // The unregistration needs the access token, which is deleted right
    // below: it is read here and handed over.
    if (auto registered = parts_.push->unregistration()) {
      auto push = parts_.push;
      parts_.loop.runInBackground(
          [push, registered = std::move(*registered)] { push->unregisterToken(registered); });
    }
    parts_.keychain.deleteItem(KeychainHelper::kAccessTokenKey);
    parts_.keychain.deleteItem(KeychainHelper::kRefreshTokenKey);
  }
  placeTimer();

  auto self = shared_from_this();
  parts_.loop.postToMain([self] { self->parts_.notificationCenter.post(kAuthStateChanged); });
}

}  // namespace wistmoor
