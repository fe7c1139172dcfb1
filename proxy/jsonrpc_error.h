// The JSON-RPC error reply that answers a request the proxy could not
// relay, in the fixed form of proxy/json_writer.h.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace wistmoor::proxy {

// {"error":{"code":C,"message":M},"id":ID,"jsonrpc":"2.0"}, without a line end.
std::string encodeJSONRPCError(const nlohmann::json& id, int code, std::string_view message);

}  // namespace wistmoor::proxy
