// The proxy's control flow: one message at a time from standard input to
// the forwarder, failures turned into log lines and JSON-RPC error replies.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.h"
#include "proxy/line_reader.h"
#include "proxy/output.h"

namespace wistmoor::proxy {

inline constexpr int kInternalErrorCode = -32603;

using Forward = std::function<Status(std::string_view line)>;

// Runs until the input ends (returns 0) or cannot be read (returns 1).
int runRelayLoop(LineReader& input, const Forward& forward, Output& out);

}  // namespace wistmoor::proxy
