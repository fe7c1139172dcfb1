// The headers that MCP's stateless revisions (2026-07-28 and later) ask of
// every POST, mirrored from the message's body: the protocol version from
// params._meta, the method, the name of the tool, prompt or resource, and
// the arguments that the tool's definition marks (proxy/tool_headers.h).
// A message names such a revision by carrying
// params._meta["io.modelcontextprotocol/protocolVersion"]; messages of the
// session revisions carry no such member and get none of these headers.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "proxy/tool_headers.h"

namespace wistmoor::proxy {

inline constexpr std::string_view kProtocolVersionMeta = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

// A value as a header may carry it: plain when it is printable ASCII with
// no space at either end, else "=?base64?<Base64 of its UTF-8>?=" (also a
// plain value that would read as that form).
std::string encodeHeaderValue(std::string_view value);

// The version a message's params._meta names, when it names one.
std::optional<std::string> statelessVersionOf(const nlohmann::json& message);

// MCP-Protocol-Version, Mcp-Method, Mcp-Name and Mcp-Param-* for a message
// of a stateless revision. A method or version that no header line can
// carry (a CR or LF in it) is left out: the server then refuses the
// message itself, in its own words.
std::vector<HttpHeader> statelessHeaders(const nlohmann::json& message, std::string_view version,
                                         const ToolHeaders& tools);

}  // namespace wistmoor::proxy
