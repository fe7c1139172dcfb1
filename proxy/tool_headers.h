// Tool arguments that a server wants mirrored into request headers: a
// property of a tool's input schema marked "x-mcp-header": "Region" makes
// every call of that tool carry the argument's value as Mcp-Param-Region,
// so that load balancers and gateways can route on it without reading the
// body. Learnt from the tools/list results that pass through the proxy.
//
// A marking is valid only on a property reached from the schema's root
// through "properties" alone (no items, no oneOf, no $ref), whose type is
// string, integer or boolean, with a header name that is an HTTP token and
// unique in the schema regardless of case. A tool with any invalid marking
// is left out of the list the assistant gets, so one broken definition
// cannot make its calls fail at the server.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/result.h"

namespace wistmoor::proxy {

struct ParamHeader {
  std::vector<std::string> path;  // the chain of property names from the root
  std::string name;               // the header's name after "Mcp-Param-"
};

// The markings of one input schema, or why it is invalid.
Result<std::vector<ParamHeader>> paramHeadersOf(const nlohmann::json& inputSchema);

// The header value of one argument: strings as they are, integers in
// JavaScript's safe range in decimal, booleans as true or false, each in
// the form encodeHeaderValue() gives. Anything else, null included, has
// no header.
std::optional<std::string> paramHeaderValue(const nlohmann::json& argument);

class ToolHeaders {
 public:
  struct Rejected {
    std::string tool;
    std::string reason;
  };

  // Takes a tools/list result: learns each tool's markings and removes the
  // tools whose markings are invalid from result["tools"], reporting them.
  std::vector<Rejected> learn(nlohmann::json& result);

  // The Mcp-Param-* headers of a call of `tool` with these arguments.
  std::vector<HttpHeader> headersFor(std::string_view tool, const nlohmann::json& arguments) const;

 private:
  std::map<std::string, std::vector<ParamHeader>, std::less<>> tools_;
};

}  // namespace wistmoor::proxy
