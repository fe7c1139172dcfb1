// wistmoor-proxy: a stdio MCP server that relays every message to the remote
// MCP endpoint with the signed-in user's access token.
#include <fcntl.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "common/url_policy.h"
#include "proxy/command_line.h"
#include "proxy/line_reader.h"
#include "proxy/output.h"
#include "proxy/relay_loop.h"
#include "proxy/request_forwarder.h"

int main(int argc, char** argv) {
  using namespace wistmoor::proxy;

  const std::string program = argc > 0 ? std::string(argv[0]) : "wistmoor-proxy";
  const CommandLine commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (commandLine.outcome) {
    case CommandLine::Outcome::Help:
      std::cerr << usageText(program);
      return 0;
    case CommandLine::Outcome::Invalid:
      std::cerr << commandLine.error << "\n" << usageText(program);
      return 2;
    case CommandLine::Outcome::Run:
      break;
  }

  // The command line has refused a plain http server elsewhere unless the
  // user allowed it; redirects are held to the same choice.
  wistmoor::setPlainHttpToAnyHost(commandLine.allowHttp);

  // A client that stops reading must not kill the relay: writes fail
  // quietly and the loop ends when standard input does.
  std::signal(SIGPIPE, SIG_IGN);
  // A larger pipe to the client lets big replies flow with fewer wake-ups;
  // not a pipe, or not allowed: the default stays.
  fcntl(1, F_SETPIPE_SZ, 1 << 20);

  Output out(1);
  wistmoor::SecretLookup keyring;
  RequestForwarder forwarder(commandLine.serverURL, keyring, out);
  LineReader input(0);
  return runRelayLoop(input, forwarder, out);
}
