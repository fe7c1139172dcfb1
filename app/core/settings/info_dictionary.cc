/*
 * Looks settings up in a JSON file that is opened and parsed again for each key. The getters go
 * through string(), which turns every failure into nothing, and the built-in defaults apply only
 * then. Nothing is cached, so two lookups in a row may see different contents of an edited file.
 */
#include "app/core/settings/info_dictionary.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/url_policy.h"

#ifndef WISTMOOR_AUTH_INFO_PATH
#error "WISTMOOR_AUTH_INFO_PATH must name the installed info.json"
#endif

namespace wistmoor {

InfoDictionary::InfoDictionary() = default;

InfoDictionary::InfoDictionary(std::filesystem::path path) : fixedPath_(std::move(path)) {}

std::filesystem::path InfoDictionary::installedPath() { return WISTMOOR_AUTH_INFO_PATH; }

std::filesystem::path InfoDictionary::path() const {
  if (fixedPath_) return *fixedPath_;
  const char* override = std::getenv("WISTMOOR_AUTH_INFO");
  if (override && *override) return override;
  return installedPath();
}

std::optional<std::string> InfoDictionary::string(std::string_view key) const {
  std::ifstream in(path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string InfoDictionary::keycloakIssuer() const {
  return string("KEYCLOAK_ISSUER").value_or(std::string(kDefaultKeycloakIssuer));
}

std::string InfoDictionary::mcpServerUrl() const {
  return string("MCP_SERVER_URL").value_or(std::string(kDefaultMcpServerUrl));
}

// An empty optional never equals text, so a missing key gives false; so does the JSON boolean
// true, which string() does not return.
bool InfoDictionary::allowsHttp() const { return string("ALLOW_HTTP") == "true"; }

std::optional<std::string> InfoDictionary::plainHttpRefusal() const {
  const bool allowed = allowsHttp();
  constexpr std::string_view optIn = "\"ALLOW_HTTP\": \"true\" in the info file";
  // The qualifier reaches the free function, as the plain name would find this member. The issuer
  // goes first, so when both are refused only it is named.
  if (auto refused = wistmoor::plainHttpRefusal("KEYCLOAK_ISSUER", keycloakIssuer(), allowed, optIn)) return refused;
  return wistmoor::plainHttpRefusal("MCP_SERVER_URL", mcpServerUrl(), allowed, optIn);
}

}  // namespace wistmoor
