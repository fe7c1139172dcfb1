// The proxy's command line: -server URL (also --server, -server=URL) and
// -allow-http (also --allow-http, -allow-http=true|false), read by the usual
// single-dash flag rules: options end at the first argument that is not one,
// or after "--"; the rest is ignored.
//
// A plain http server URL is taken only for this machine: the proxy sends
// the user's token with every message. -allow-http lifts that, for a
// trusted internal network.
#pragma once

#include <string>
#include <vector>

namespace wistmoor::proxy {

inline constexpr const char* kDefaultServerUrl = "https://wistmoor.zornik.com/mcp";

struct CommandLine {
  enum class Outcome { Run, Help, Invalid };
  Outcome outcome = Outcome::Run;
  std::string serverURL = kDefaultServerUrl;
  bool allowHttp = false;
  std::string error;  // for Invalid: what was wrong
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText(const std::string& programName);

}  // namespace wistmoor::proxy
