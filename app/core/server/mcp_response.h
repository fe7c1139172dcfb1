// Picks the JSON-RPC reply out of an MCP reply body: a plain JSON object, or
// an event stream whose "data:" lines each hold one JSON message.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace wistmoor {

// Walks the lines from the last to the first and returns the first object
// with a "result" or an "error" member, so that in an event stream the last
// reply wins over notifications sent around it. A line is trimmed of tabs
// and Unicode space separators (not of CR), and a leading "data:" is
// dropped. When no line holds a reply, the whole body is tried as JSON and
// any object is the result (a pretty-printed reply). Invalid UTF-8 yields
// nothing.
std::optional<nlohmann::json> parseResponse(std::string_view body);

}  // namespace wistmoor
