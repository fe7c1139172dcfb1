// What the app's MCP client needs of MCP's stateless revision, 2026-07-28:
// no handshake and no session; every request names its revision, client and
// capabilities in params._meta, and over HTTP also in headers. A server
// that speaks only this revision refuses "initialize" with a JSON-RPC error
// -32022 (unsupported protocol version); the health check then asks it
// "server/discover", which every such server answers.
#pragma once

#include <nlohmann/json.hpp>

namespace wistmoor {

inline constexpr const char* kStatelessRevision = "2026-07-28";
inline constexpr const char* kDiscoverMethod = "server/discover";

// The params with the revision's _meta entries added (protocol version,
// client info, client capabilities); entries of its own _meta are kept.
nlohmann::json withStatelessMeta(nlohmann::json params);

// A JSON-RPC error reply whose code is -32022: the server speaks none of the
// versions the request named.
bool refusesProtocolVersion(const nlohmann::json& reply);

// A JSON-RPC reply that carries a result and no error.
bool carriesResult(const nlohmann::json& reply);

}  // namespace wistmoor
