// The proxy's command line, its arguments split at NUL bytes: every outcome
// is one of the three, an invalid one says why, and a run has a server URL
// that came from the arguments or is the default.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "proxy/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor::proxy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    if (!input.empty()) args.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  const CommandLine line = parseCommandLine(args);
  switch (line.outcome) {
    case CommandLine::Outcome::Invalid:
      FUZZ_CHECK(!line.error.empty());
      break;
    case CommandLine::Outcome::Help:
      break;
    case CommandLine::Outcome::Run: {
      bool fromArgs = line.serverURL == kDefaultServerUrl;
      for (const auto& arg : args) {
        if (arg == line.serverURL || (arg.size() > line.serverURL.size() &&
                                      arg.compare(arg.size() - line.serverURL.size(), std::string::npos,
                                                  line.serverURL) == 0 &&
                                      arg[arg.size() - line.serverURL.size() - 1] == '=')) {
          fromArgs = true;
        }
      }
      FUZZ_CHECK(fromArgs);
      break;
    }
  }
  return 0;
}
