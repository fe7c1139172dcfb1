/*
 * Reads the flags left to right into one result, where a repeated flag overwrites the earlier
 * value, then judges the final URL and HTTP setting together. Bad input comes back as an Invalid
 * outcome with its message, not an exception. The usage text is built separately and takes its
 * default URL from the shared constant.
 */
#include "proxy/command_line.h"

#include "common/url_policy.h"

namespace wistmoor::proxy {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  const auto invalid = [&](std::string error) {
    result.outcome = CommandLine::Outcome::Invalid;
    result.error = std::move(error);
    return result;
  };

  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first plain argument ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return invalid("bad flag syntax: " + arg);
    ++i;

    std::string value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      result.outcome = CommandLine::Outcome::Help;
      return result;
    }
    if (name == "allow-http") {
      // The bare flag never takes the next argument: in "-allow-http false", the setting becomes
      // true and "false" ends the options.
      if (!hasValue || value == "true" || value == "1") {
        result.allowHttp = true;
      } else if (value == "false" || value == "0") {
        result.allowHttp = false;
      } else {
        return invalid("invalid boolean value \"" + value + "\" for -allow-http");
      }
      continue;
    }
    if (name != "server") return invalid("flag provided but not defined: -" + name);
    if (!hasValue) {
      // The index is already past the flag; whatever follows becomes the value, even "-h".
      if (i == args.size()) return invalid("flag needs an argument: -" + name);
      value = args[i++];
    }
    result.serverURL = value;
  }
  // Checked after the loop so that -allow-http counts on either side of -server.
  if (auto refused = plainHttpRefusal("-server", result.serverURL, result.allowHttp, "--allow-http")) {
    return invalid(std::move(*refused));
  }
  return result;
}

std::string usageText(const std::string& programName) {
  return "Usage of " + programName +
         ":\n"
         "  -allow-http\n"
         "    \tAllow a plain http server URL for a host other than this machine\n"
         "  -server string\n"
         "    \tRemote MCP server URL (default \"" +
         std::string(kDefaultServerUrl) + "\")\n";
}

}  // namespace wistmoor::proxy
