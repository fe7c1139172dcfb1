// The proxy's command line: one option, -server URL (also --server,
// -server=URL), read by the usual single-dash flag rules: options end at the
// first argument that is not one, or after "--"; the rest is ignored.
#pragma once

#include <string>
#include <vector>

namespace wistmoor::proxy {

inline constexpr const char* kDefaultServerURL = "https://wistmoor.zornik.com/mcp";

struct CommandLine {
  enum class Outcome { Run, Help, Invalid };
  Outcome outcome = Outcome::Run;
  std::string serverURL = kDefaultServerURL;
  std::string error;  // for Invalid: what was wrong
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText(const std::string& programName);

}  // namespace wistmoor::proxy
