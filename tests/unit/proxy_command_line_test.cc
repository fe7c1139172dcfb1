/*
 * Feeds argument lists to parseCommandLine and compares the outcome, server URL and error text of
 * each result, then checks that the usage text and the default URL have the expected form.
 */
#include "proxy/command_line.h"

#include <gtest/gtest.h>

namespace wistmoor::proxy {
namespace {

TEST(CommandLine, Parses) {
  using O = CommandLine::Outcome;
  struct Case {
    // Arguments only, without the program name: the first element is already parsed as a flag.
    std::vector<std::string> args;
    O outcome;
    std::string serverURL;
    std::string error;
  };
  const std::string def = kDefaultServerURL;
  // A repeated flag takes its last value, and only the first '=' splits name from value, so "?x=1"
  // stays in the URL. Parsing stops at "extra" or "--", which is why the "-bogus" after them is no
  // error.
  const Case cases[] = {
      {{}, O::Run, def, ""},
      {{"-server", "http://a/mcp"}, O::Run, "http://a/mcp", ""},
      {{"--server", "http://a/mcp"}, O::Run, "http://a/mcp", ""},
      {{"-server=http://a/mcp"}, O::Run, "http://a/mcp", ""},
      {{"--server=http://a/mcp?x=1"}, O::Run, "http://a/mcp?x=1", ""},
      {{"-server", "http://a", "-server", "http://b"}, O::Run, "http://b", ""},
      {{"-server", "http://a", "extra", "-bogus"}, O::Run, "http://a", ""},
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
    // An empty list has no args[0] to read.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.outcome, c.outcome) << label;
    EXPECT_EQ(cl.serverURL, c.serverURL) << label;
    EXPECT_EQ(cl.error, c.error) << label;
  }
}

TEST(CommandLine, UsageNamesTheOptionItsDescriptionAndDefault) {
  const std::string usage = usageText("wistmoor-proxy");
  EXPECT_NE(usage.find("-server"), std::string::npos);
  EXPECT_NE(usage.find("Remote MCP server URL"), std::string::npos);
  EXPECT_NE(usage.find(std::string("\"") + kDefaultServerURL + "\""), std::string::npos);
  // Searching backwards from position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(std::string(kDefaultServerURL).rfind("https://", 0), 0u);
  EXPECT_TRUE(std::string(kDefaultServerURL).ends_with("/mcp"));
}

}  // namespace
}  // namespace wistmoor::proxy
