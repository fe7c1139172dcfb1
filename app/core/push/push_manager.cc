/*
 * Carries a device token from the platform to the server and withdraws it again. A granted
 * permission leads to registration on the main thread; the token that comes back is stored as hex,
 * and a background step reads it again with the access token and POSTs both. The steps pass the
 * token through the keychain, so it must be stored before the request starts.
 */
#include "app/core/push/push_manager.h"

#include <nlohmann/json.hpp>

#include "app/core/shared/url_encoding.h"
#include "common/http_client.h"

namespace wistmoor {

namespace {

// The request's outcome is not examined: status, body and transport errors
// are all the same to a best-effort call.
void sendIgnoringReply(const std::string& method, const std::string& url,
                       const std::string& accessToken, const std::string& body) {
  // A client of its own for each call, so requests on different threads share none.
  HttpClient http;
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + accessToken}};
  request.body = body;
  request.idleTimeout = PushManager::kRequestTimeout;
  (void)http.send(request);
}

}  // namespace

std::shared_ptr<PushManager> PushManager::create(Parts parts) {
  // The constructor is private, which rules out make_shared; shared ownership is needed for the
  // weak and shared self pointers below.
  return std::shared_ptr<PushManager>(new PushManager(parts));
}

PushManager::PushManager(Parts parts) : parts_(parts) {}

std::string PushManager::serverURL() const { return parts_.info.mcpServerUrl(); }

std::string PushManager::hexDeviceToken(std::span<const std::uint8_t> deviceToken) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(deviceToken.size() * 2);
  for (std::uint8_t b : deviceToken) {
    // High half first, and always two digits: 0x0A becomes "0a", so leading zeros are kept.
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xF]);
  }
  return hex;
}

std::string PushManager::registerBody(const std::string& pushToken) {
  // Text that is not valid UTF-8 gets replacement characters; the default handler would make dump
  // throw.
  return nlohmann::json{{"token", pushToken}, {"platform", "macos"}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PushManager::unregisterBody(const std::string& pushToken) {
  return nlohmann::json{{"token", pushToken}}.dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace);
}

void PushManager::requestPermission() {
  // A weak pointer, so an unanswered permission prompt does not keep the manager alive. The loop
  // is captured apart from it, because the callback posts without locking the manager, and must
  // therefore outlive the callback.
  std::weak_ptr<PushManager> weak = weak_from_this();
  EventLoop* loop = &parts_.loop;
  parts_.notifier.requestAuthorization([weak, loop](bool granted, std::optional<Error> error) {
    if (!granted || error) return;
    loop->postToMain([weak] {
      if (auto self = weak.lock()) self->parts_.registrar.registerForRemoteNotifications(*self);
    });
  });
}

void PushManager::didRegisterForRemoteNotifications(std::span<const std::uint8_t> deviceToken) {
  // Stored first, since registerTokenWithServer takes the token from the keychain and not from an
  // argument.
  parts_.keychain.setPushToken(hexDeviceToken(deviceToken));
  auto self = shared_from_this();
  parts_.loop.runInBackground([self] { self->registerTokenWithServer(); });
}

void PushManager::didFailToRegisterForRemoteNotifications(const Error& error) {
  parts_.log.writeLine("[Push] 無法取得 APNs token: " + error.message);
}

void PushManager::registerTokenWithServer() {
  auto pushToken = parts_.keychain.pushToken();
  if (!pushToken) return;
  auto accessToken = parts_.keychain.accessToken();
  // Without a signed-in user nothing is sent, but the push token stays stored for a later call.
  if (!accessToken) return;
  std::string url = pushTokenUrl();
  if (!isParsableUrl(url)) return;
  sendIgnoringReply("POST", url, *accessToken, registerBody(*pushToken));
  parts_.log.writeLine("[Push] device token 已同步至 server");
}

std::optional<PushManager::Unregistration> PushManager::unregistration() const {
  auto pushToken = parts_.keychain.pushToken();
  if (!pushToken) return std::nullopt;
  auto accessToken = parts_.keychain.accessToken();
  if (!accessToken) return std::nullopt;
  return Unregistration{std::move(*pushToken), std::move(*accessToken)};
}

// Uses the tokens passed in, so the access token may already be gone from the keychain. A URL that
// does not parse ends the call before the request and leaves the push token stored.
void PushManager::unregisterToken(const Unregistration& tokens) {
  std::string url = pushTokenUrl();
  if (!isParsableUrl(url)) return;
  sendIgnoringReply("DELETE", url, tokens.accessToken, unregisterBody(tokens.pushToken));
  parts_.keychain.setPushToken(std::nullopt);
}

void PushManager::unregisterToken() {
  if (auto tokens = unregistration()) unregisterToken(*tokens);
}

}  // namespace wistmoor
