/*
 * Turns a token's text into claims and answers two questions from them: whether it has run out and
 * what name to show. Both go through decode, and the overloads that take a keychain fetch the
 * stored token first and pass it to the text versions. No state is kept between calls.
 */
#include "app/core/credentials/jwt_helper.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/base64.h"
#include "app/core/credentials/keychain_helper.h"

namespace wistmoor {

namespace {

std::optional<std::string> stringClaim(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<Claims> JWTHelper::decode(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Empty pieces are skipped, so "a..b" gives "a" and "b". The bound includes the size itself, and
  // the last piece, which no dot ends, moves start past it and stops the loop.
  while (start <= token.size()) {
    std::size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) dot = token.size();
    if (dot > start) pieces.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() < 2) return std::nullopt;

  std::string payload(pieces[1]);
  // Back to the standard base64 alphabet and padded to a multiple of four, as the strict decoder
  // is given it: 10 characters gain two "=".
  std::replace(payload.begin(), payload.end(), '-', '+');
  std::replace(payload.begin(), payload.end(), '_', '/');
  while (payload.size() % 4 != 0) payload.push_back('=');
  auto bytes = decodeBase64Strict(payload);
  if (!bytes) return std::nullopt;

  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  auto json = nlohmann::json::parse(*bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;

  Claims claims;
  claims.email = stringClaim(json, "email");
  claims.preferredUsername = stringClaim(json, "preferred_username");
  claims.sub = stringClaim(json, "sub");
  auto exp = json.find("exp");
  if (exp != json.end() && exp->is_number())
    claims.exp = std::chrono::duration<double>(exp->get<double>());
  return claims;
}

bool JWTHelper::isTokenExpired(const KeychainHelper& keychain,
                               std::chrono::system_clock::time_point now) {
  // A store that fails to answer also gives nothing here, so a stalled keyring reads as expired.
  auto token = keychain.accessToken();
  return !token || isTokenExpired(*token, now);
}

bool JWTHelper::isTokenExpired(std::string_view token, std::chrono::system_clock::time_point now) {
  auto claims = decode(token);
  if (!claims || !claims->exp) return true;
  std::chrono::duration<double> nowSinceEpoch = now.time_since_epoch();
  // Compared as fractional seconds: an "exp" of 100.5 has passed at 100.6 but not at exactly
  // 100.5.
  return *claims->exp < nowSinceEpoch;
}

std::optional<std::string> JWTHelper::displayName(const KeychainHelper& keychain) {
  auto token = keychain.accessToken();
  if (!token) return std::nullopt;
  return displayName(*token);
}

std::optional<std::string> JWTHelper::displayName(std::string_view token) {
  auto claims = decode(token);
  if (!claims) return std::nullopt;
  if (claims->email) return claims->email;
  if (claims->preferredUsername) return claims->preferredUsername;
  return claims->sub;
}

}  // namespace wistmoor
