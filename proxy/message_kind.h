// Whether a JSON-RPC message from the server is the response to a request
// (it has "result" or "error") or a request or notification of the server's
// own (it has "method"), told from the first of those members in its text.
// Read without a JSON parser: only the members before that one are stepped
// over, so a response of many megabytes costs a few dozen bytes of reading
// when "result" comes early, as it does from every common JSON writer.
#pragma once

#include <string_view>

namespace wistmoor::proxy {

bool isResponse(std::string_view message);

}  // namespace wistmoor::proxy
