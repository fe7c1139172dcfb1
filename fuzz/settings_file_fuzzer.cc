// The app's settings file with any contents: a key reads as the file's
// string value when there is one, else the built-in default.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/settings/info_dictionary.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("settings", 0);
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  const wistmoor::InfoDictionary settings("/proc/self/fd/" + std::to_string(fd));
  const auto issuer = settings.string("KEYCLOAK_ISSUER");
  const std::string server = settings.mcpServerUrl();
  close(fd);

  const auto json = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  const bool hasIssuer = json.is_object() && json.contains("KEYCLOAK_ISSUER") && json["KEYCLOAK_ISSUER"].is_string();
  FUZZ_CHECK(issuer.has_value() == hasIssuer);
  if (hasIssuer) FUZZ_CHECK(*issuer == json["KEYCLOAK_ISSUER"].get<std::string>());
  FUZZ_CHECK(!server.empty() || (json.is_object() && json.contains("MCP_SERVER_URL")));
  return 0;
}
