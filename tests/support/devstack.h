// The dev stack (devstack/start.mjs) run by a C++ test: the OpenID Connect
// provider and the knowledge-base MCP server on free ports of 127.0.0.1, a
// settings file for the app (WISTMOOR_AUTH_INFO), and the stack's test
// endpoints. Needs devstack/install.sh and, for the keyring, the session of
// scripts/session.sh.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace wistmoor::test {

class DevStack {
 public:
  // Starts the stack with extra start.mjs options; check ready() after.
  explicit DevStack(const std::vector<std::string>& options = {});
  ~DevStack();

  bool ready() const { return description.is_object(); }
  // Why the stack did not start (its standard error).
  std::string failure();

  std::string mcpBaseUrl() const { return description.value("mcpBaseUrl", ""); }
  const std::filesystem::path& appInfoFile() const { return appInfo_; }

  // Signs the demo user in through the provider's login page and stores the
  // tokens in the keyring, as the app's sign-in would.
  bool signInToKeyring();

  // A request to the MCP server: its status and body (status 0 without a
  // reply).
  std::pair<long, std::string> get(const std::string& path);
  std::pair<long, std::string> postJson(const std::string& path, const nlohmann::json& body);
  // How long the provider holds each token request arriving from now on.
  bool setTokenDelay(std::chrono::milliseconds delay);

  nlohmann::json description;  // what start.mjs wrote to its port file

 private:
  std::filesystem::path dir_, appInfo_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace wistmoor::test
