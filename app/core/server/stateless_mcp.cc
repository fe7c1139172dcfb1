/*
 * Labels request params for the stateless revision and classifies replies, with pure functions in
 * which an unexpected JSON shape reads as false or is replaced.
 */
#include "app/core/server/stateless_mcp.h"

namespace wistmoor {

namespace {

constexpr int kUnsupportedProtocolVersion = -32022;

}  // namespace

nlohmann::json withStatelessMeta(nlohmann::json params) {
  if (!params.is_object()) params = nlohmann::json::object();
  // Indexing inserts null when the member is missing, so the check below covers both an absent and
  // a mistyped _meta.
  nlohmann::json& meta = params["_meta"];
  if (!meta.is_object()) meta = nlohmann::json::object();
  meta["io.modelcontextprotocol/protocolVersion"] = kStatelessRevision;
  meta["io.modelcontextprotocol/clientInfo"] = {{"name", "WistmoorAuth"}, {"version", "1.0"}};
  meta["io.modelcontextprotocol/clientCapabilities"] = nlohmann::json::object();
  return params;
}

bool refusesProtocolVersion(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return false;
  auto code = error->find("code");
  // The type is tested first because get would throw on a string; -32022.0 does not match either.
  return code != error->end() && code->is_number_integer() && code->get<long long>() == kUnsupportedProtocolVersion;
}

bool carriesResult(const nlohmann::json& reply) {
  return reply.is_object() && reply.contains("result") && !reply.contains("error");
}

}  // namespace wistmoor
