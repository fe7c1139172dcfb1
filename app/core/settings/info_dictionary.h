// The application's information dictionary: a JSON object file installed
// with the program (share/wistmoor-auth/info.json under the install prefix),
// or the file named by WISTMOOR_AUTH_INFO. It is read anew on every use, so
// an edited file takes effect without a restart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wistmoor {

inline constexpr std::string_view kDefaultKeycloakIssuer = "https://auth.zornik.com/realms/wistmoor";
inline constexpr std::string_view kDefaultMcpServerUrl = "https://wistmoor.zornik.com";

class InfoDictionary {
 public:
  // WISTMOOR_AUTH_INFO when set and not empty, else the installed file.
  InfoDictionary();
  explicit InfoDictionary(std::filesystem::path path);

  // The value of the key when it is a JSON string. A missing, unreadable or
  // malformed file reads as an empty dictionary.
  std::optional<std::string> string(std::string_view key) const;

  // KEYCLOAK_ISSUER, or the built-in issuer. A string value is used as it is,
  // even when empty.
  std::string keycloakIssuer() const;
  // MCP_SERVER_URL, or the built-in base URL of the remote server.
  std::string mcpServerUrl() const;

  // ALLOW_HTTP is "true": plain http may go to any host, not only to this
  // machine (a trusted internal network without TLS).
  bool allowsHttp() const;
  // Why the settings cannot be used, naming the setting, or nothing: a plain
  // http KEYCLOAK_ISSUER or MCP_SERVER_URL for another host than this
  // machine, unless ALLOW_HTTP allows it. The tokens would go in the clear.
  std::optional<std::string> plainHttpRefusal() const;

  static std::filesystem::path installedPath();

 private:
  std::filesystem::path path() const;

  std::optional<std::filesystem::path> fixedPath_;
};

}  // namespace wistmoor
