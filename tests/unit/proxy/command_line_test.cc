/*
 * Runs argument lists through parseCommandLine and compares the outcome, server URL, error text
 * and http permission in the result with a table of expected values. The table covers accepted
 * spellings of the options, the rule for plain http, help requests and malformed flags. A second
 * test searches the text from usageText for fixed fragments, so the wording around them can change
 * without breaking it.
 */
#include "proxy/command_line.h"

#include <gtest/gtest.h>

namespace wistmoor::proxy {
namespace {

TEST(CommandLine, Parses) {
  using O = CommandLine::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string serverURL;
    std::string error;
    bool allowHttp = false;
  };
  const std::string def = kDefaultServerUrl;
  // The last setting of an option counts: "--allow-http" followed by "-allow-http=false" ends as
  // false. The first word that is no flag ends the options, so "extra" keeps "-bogus" from being
  // reported as an undefined flag.
  const Case cases[] = {
      {{}, O::Run, def, ""},
      {{"-server", "https://a/mcp"}, O::Run, "https://a/mcp", ""},
      {{"--server", "http://127.0.0.1:9/mcp"}, O::Run, "http://127.0.0.1:9/mcp", ""},
      {{"-server=http://localhost/mcp"}, O::Run, "http://localhost/mcp", ""},
      {{"--server=https://a/mcp?x=1"}, O::Run, "https://a/mcp?x=1", ""},
      {{"-server", "https://a", "-server", "https://b"}, O::Run, "https://b", ""},
      {{"-server", "https://a", "extra", "-bogus"}, O::Run, "https://a", ""},
      {{"-server", "http://10.0.0.1/mcp"}, O::Invalid, "http://10.0.0.1/mcp",
       "-server \"http://10.0.0.1:80\": plain http goes only to this machine (localhost, 127.0.0.0/8, ::1); "
       "use https, or --allow-http on a trusted network"},
      {{"-server", "http://10.0.0.1/mcp", "--allow-http"}, O::Run, "http://10.0.0.1/mcp", "", true},
      {{"-allow-http", "-server=http://intranet/mcp"}, O::Run, "http://intranet/mcp", "", true},
      {{"-allow-http=true", "-server=http://intranet/mcp"}, O::Run, "http://intranet/mcp", "", true},
      {{"-allow-http=1"}, O::Run, def, "", true},
      {{"--allow-http", "-allow-http=false"}, O::Run, def, ""},
      {{"-allow-http=0", "-server=http://intranet/mcp"}, O::Invalid, "http://intranet/mcp",
       "-server \"http://intranet:80\": plain http goes only to this machine (localhost, 127.0.0.0/8, ::1); "
       "use https, or --allow-http on a trusted network"},
      {{"-allow-http=yes"}, O::Invalid, def, "invalid boolean value \"yes\" for -allow-http"},
      // A value of its own is not taken: the flag ends the options there.
      {{"-allow-http", "false", "-server=http://intranet/mcp"}, O::Run, def, "", true},
      {{"--", "-bogus"}, O::Run, def, ""},
      {{"-h"}, O::Help, def, ""},
      {{"--help"}, O::Help, def, ""},
      {{"-server"}, O::Invalid, def, "flag needs an argument: -server"},
      {{"-verbose"}, O::Invalid, def, "flag provided but not defined: -verbose"},
      {{"---server", "x"}, O::Invalid, def, "bad flag syntax: ---server"},
      {{"-=x"}, O::Invalid, def, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const CommandLine cl = parseCommandLine(c.args);
    // An empty argument list has no first element to index, hence the substitute label.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.outcome, c.outcome) << label;
    EXPECT_EQ(cl.serverURL, c.serverURL) << label;
    EXPECT_EQ(cl.error, c.error) << label;
    EXPECT_EQ(cl.allowHttp, c.allowHttp) << label;
  }
}

TEST(CommandLine, UsageNamesTheOptionsTheirDescriptionsAndDefault) {
  const std::string usage = usageText("wistmoor-proxy");
  // The line feed right after the name requires the flag to end its line, with no value
  // placeholder behind it.
  EXPECT_NE(usage.find("  -allow-http\n"), std::string::npos);
  EXPECT_NE(usage.find("-server"), std::string::npos);
  EXPECT_NE(usage.find("Remote MCP server URL"), std::string::npos);
  EXPECT_NE(usage.find(std::string("\"") + kDefaultServerUrl + "\""), std::string::npos);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // check.
  EXPECT_EQ(std::string(kDefaultServerUrl).rfind("https://", 0), 0u);
  EXPECT_TRUE(std::string(kDefaultServerUrl).ends_with("/mcp"));
}

}  // namespace
}  // namespace wistmoor::proxy
