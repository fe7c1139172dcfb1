#include "proxy/jsonrpc_error.h"

#include "proxy/json_writer.h"

namespace wistmoor::proxy {

std::string encodeJSONRPCError(const nlohmann::json& id, int code, std::string_view message) {
  std::string out = "{\"error\":{\"code\":";
  out.append(std::to_string(code));
  out.append(",\"message\":");
  appendJsonString(out, message);
  out.append("},\"id\":");
  appendJson(out, id);
  out.append(",\"jsonrpc\":\"2.0\"}");
  return out;
}

}  // namespace wistmoor::proxy
