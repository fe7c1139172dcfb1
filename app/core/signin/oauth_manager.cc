#include "app/core/signin/oauth_manager.h"

#include <algorithm>

#include "app/core/signin/callback_url.h"
#include "app/core/credentials/jwt_helper.h"
#include "app/core/signin/pkce.h"
#include "app/core/signin/token_reply.h"
#include "app/core/shared/url_encoding.h"
#include "app/core/status/wake_catch_up.h"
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
std::variant<HttpResponse, HttpError> postForm(HttpClient& http, const std::string& url, const std::string& body) {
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
  auto url = authorizationUrl(authorizationEndpoint(), codeChallenge(verifier.value()), state.value());
  {
    std::lock_guard lock(mutex_);
    codeVerifier_ = verifier.value();
    pendingState_ = state.value();
  }
  if (!url) {
    parts_.log.writeLine("[OAuth] auth session error: the sign-in address is not a valid URL: " +
                         logExcerpt(authorizationEndpoint()));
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
  {
    std::lock_guard lock(mutex_);
    if (!pendingState_ || !codeVerifier_) return;
    verifier = codeVerifier_;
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
  if (items->error) {
    parts_.log.writeLine("[OAuth] auth session error: the provider answered error=" + logExcerpt(*items->error));
    return;
  }
  if (!items->code) return;
  auto self = shared_from_this();
  parts_.loop.runInBackground([self, code = *items->code, verifier = *verifier] {
    self->exchangeCode(code, verifier);
  });
}

void OAuthManager::exchangeCode(const std::string& code, const std::string& verifier) {
  std::string endpoint = tokenEndpoint();
  if (!isParsableUrl(endpoint)) return;
  auto sent = postForm(*http_.take(), endpoint, exchangeBody(code, verifier));
  if (auto* error = std::get_if<HttpError>(&sent)) {
    if (error->kind != HttpError::Kind::InvalidUrl) parts_.log.writeLine(kExchangeFailed);
    return;
  }
  auto reply = readTokenReply(std::get<HttpResponse>(sent).body);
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

std::unique_ptr<RepeatingTimer> OAuthManager::startRefreshTimer(std::chrono::milliseconds interval) {
  std::weak_ptr<OAuthManager> weak = weak_from_this();
  EventLoop* loop = &parts_.loop;
  return loop->startRepeatingTimer(interval, [weak, loop] {
    if (auto self = weak.lock()) loop->runInBackground([self] { self->refreshAccessToken(); });
  });
}

void OAuthManager::scheduleTokenRefresh() {
  auto timer = startRefreshTimer(kRefreshInterval);
  std::unique_ptr<RepeatingTimer> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(refreshTimer_, std::move(timer));
    owed_.reset();
  }
  if (old) old->stop();
  if (auto* catchUp = wakeCatchUp_.load()) catchUp->noteRun(WakeCatchUp::Job::Renewal);
}

void OAuthManager::scheduleTokenRefreshIfNone() {
  auto timer = startRefreshTimer(kRefreshInterval);
  {
    std::lock_guard lock(mutex_);
    if (!refreshTimer_) {
      refreshTimer_ = std::move(timer);
      timer.reset();
    }
  }
  if (timer) {
    timer->stop();
    return;
  }
  if (auto* catchUp = wakeCatchUp_.load()) catchUp->noteRun(WakeCatchUp::Job::Renewal);
}

bool OAuthManager::hasRefreshTimer() const {
  std::lock_guard lock(mutex_);
  return refreshTimer_ != nullptr;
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

void OAuthManager::refreshAccessToken() {
  std::promise<void> finished;
  std::uint64_t id = 0;
  RenewalStart start{};
  std::optional<std::string> refreshToken;
  std::unique_ptr<RepeatingTimer> replaced;
  {
    std::unique_lock tokens(tokenMutex_);
    if (renewal_ && renewal_->generation == generation_) {
      auto done = renewal_->done;
      tokens.unlock();
      done.wait();
      return;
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
      replaced = endBackOff();
    } else {
      id = ++renewalsStarted_;
      renewal_ = Renewal{id, generation_, finished.get_future().share()};
    }
  }
  if (!refreshToken) {
    if (replaced) replaced->stop();
    return;
  }
  renew(start, *refreshToken);
  {
    std::lock_guard tokens(tokenMutex_);
    if (renewal_ && renewal_->id == id) renewal_.reset();
  }
  finished.set_value();
}

void OAuthManager::renew(const RenewalStart& start, const std::string& refreshToken) {
  // An endpoint that is no URL gets nothing sent, now or on a retry: the
  // timer goes back to its regular interval.
  auto unusable = [this, &start] {
    std::unique_ptr<RepeatingTimer> replaced;
    {
      std::lock_guard tokens(tokenMutex_);
      if (generation_ == start.generation) replaced = endBackOff();
    }
    if (replaced) replaced->stop();
  };
  std::string endpoint = tokenEndpoint();
  if (!isParsableUrl(endpoint)) return unusable();
  auto sent = postForm(*http_.take(), endpoint, refreshBody(refreshToken));
  if (auto* error = std::get_if<HttpError>(&sent)) {
    if (error->kind == HttpError::Kind::InvalidUrl) return unusable();
    retryLater(start, Fault::NoReply, logExcerpt(error->message));
    return;
  }
  const auto& response = std::get<HttpResponse>(sent);
  RenewalReply reply = classifyRenewalReply(response.status, response.body);
  if (reply.kind == RenewalReply::Kind::Rejected) {
    signOut(start);
    return;
  }
  if (reply.kind == RenewalReply::Kind::Retry) {
    retryLater(start, Fault::NoReply, reply.reason);
    return;
  }
  std::unique_ptr<RepeatingTimer> replaced;
  bool recovered = false;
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
    replaced = endBackOff();
    recovered = replaced != nullptr;
  }
  if (replaced) replaced->stop();
  if (recovered) parts_.log.writeLine("[OAuth] token refresh 成功，已恢復");
  if (auto* catchUp = wakeCatchUp_.load()) catchUp->noteRun(WakeCatchUp::Job::Renewal);
}

void OAuthManager::retryLater(const RenewalStart& start, Fault fault, const std::string& reason) {
  std::chrono::seconds delay;
  std::unique_ptr<RepeatingTimer> replaced;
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
    replaced = std::exchange(refreshTimer_, startRefreshTimer(delay));
  }
  if (replaced) replaced->stop();
  parts_.log.writeLine("[OAuth] token refresh 失敗（" + reason + "），" + std::to_string(delay.count()) +
                       " 秒後重試");
}

std::unique_ptr<RepeatingTimer> OAuthManager::endBackOff() {
  std::lock_guard lock(mutex_);
  if (!owed_) return nullptr;
  owed_.reset();
  return std::exchange(refreshTimer_, startRefreshTimer(kRefreshInterval));
}

void OAuthManager::logout() { signOut(std::nullopt); }

void OAuthManager::signOut(const std::optional<RenewalStart>& failed) {
  std::unique_ptr<RepeatingTimer> timer;
  {
    std::lock_guard tokens(tokenMutex_);
    if (failed && (failed->generation != generation_ || failed->succeeded != renewalsSucceeded_)) return;
    ++generation_;
    {
      std::lock_guard lock(mutex_);
      timer = std::move(refreshTimer_);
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
  if (timer) timer->stop();

  auto self = shared_from_this();
  parts_.loop.postToMain([self] { self->parts_.notificationCenter.post(kAuthStateChanged); });
}

}  // namespace wistmoor
