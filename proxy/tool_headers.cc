/*
 * Finds the marked properties in tool schemas and later mirrors the matching arguments of a call.
 * learn() has paramHeadersOf() walk each tool's schema and keeps the resulting property paths in
 * tools_ under the tool's name; headersFor() follows those paths through a call's arguments and
 * lets paramHeaderValue() write each value. A tool therefore gets headers only once a list
 * containing it has gone through learn(). The first invalid marking met ends a schema's walk and
 * rejects the tool.
 */
#include "proxy/tool_headers.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "common/text.h"
#include "proxy/request_metadata.h"

namespace wistmoor::proxy {
namespace {

constexpr std::string_view kMarking = "x-mcp-header";

// Keywords whose value is a map from names to schemas, and those whose value
// is data, not schema: a marking inside data is no marking.
bool isSchemaMap(std::string_view keyword) {
  return keyword == "properties" || keyword == "patternProperties" || keyword == "$defs" ||
         keyword == "definitions" || keyword == "dependentSchemas";
}
bool isData(std::string_view keyword) {
  return keyword == "const" || keyword == "enum" || keyword == "default" || keyword == "examples";
}

// RFC 9110's tchar.
bool isTokenChar(unsigned char c) {
  // std::isalnum is undefined for negative values other than EOF, hence the unsigned parameter.
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool hasPrimitiveType(const nlohmann::json& schema) {
  const auto primitive = [](const nlohmann::json& type) {
    return type.is_string() && (type == "string" || type == "integer" || type == "boolean");
  };
  const auto type = schema.find("type");
  if (type == schema.end()) return false;
  if (primitive(*type)) return true;
  // ["string", "null"]: an optional argument of one primitive type.
  if (!type->is_array() || type->empty()) return false;
  int primitives = 0;
  for (const auto& member : *type) {
    if (primitive(member)) {
      ++primitives;
    } else if (member != "null") {
      return false;
    }
  }
  // ["string", "null"] counts 1 and passes; ["string", "integer"] counts 2 and ["null"] counts 0,
  // so both fail.
  return primitives == 1;
}

std::string pathText(const std::vector<std::string>& path) {
  std::string text;
  for (const auto& step : path) text += (text.empty() ? "" : ".") + step;
  return text.empty() ? "the schema's root" : text;
}

}  // namespace

Result<std::vector<ParamHeader>> paramHeadersOf(const nlohmann::json& inputSchema) {
  std::vector<ParamHeader> found;
  std::set<std::string> names;
  // Walked with a stack of its own: a schema may nest deeper than the call
  // stack could follow. `reachable` holds the chain of property names while
  // every step so far went through "properties".
  struct Node {
    const nlohmann::json* schema;
    bool reachable;
    std::vector<std::string> path;
  };
  std::vector<Node> pending{{&inputSchema, true, {}}};
  while (!pending.empty()) {
    // Moved out before the pop, because the pushes below may reallocate `pending`.
    Node node = std::move(pending.back());
    pending.pop_back();
    if (!node.schema->is_object()) {
      // A list of schemas (allOf, items as an array, ...): none reachable.
      if (node.schema->is_array()) {
        for (const auto& item : *node.schema) pending.push_back({&item, false, {}});
      }
      continue;
    }
    for (const auto& [keyword, value] : node.schema->items()) {
      if (keyword == kMarking) {
        // The root is reachable but has no property name, so its empty path is refused as well.
        if (!node.reachable || node.path.empty()) {
          return Error{"x-mcp-header where it cannot be mirrored (only properties reached through "
                       "\"properties\" alone may carry one)"};
        }
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
          return Error{"x-mcp-header of " + pathText(node.path) + " is not a non-empty string"};
        }
        const std::string& name = value.get_ref<const std::string&>();
        if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return isTokenChar(c); })) {
          return Error{"x-mcp-header \"" + name + "\" of " + pathText(node.path) + " is not a header name"};
        }
        if (!hasPrimitiveType(*node.schema)) {
          return Error{"x-mcp-header \"" + name + "\" marks " + pathText(node.path) +
                       ", which is not of type string, integer or boolean"};
        }
        // Compared in lowercase, as header names ignore case: "Region" and "region" clash. `found`
        // keeps the spelling of the schema.
        if (!names.insert(asciiLowercase(name)).second) {
          return Error{"x-mcp-header \"" + name + "\" is used twice"};
        }
        found.push_back({node.path, name});
      } else if (isSchemaMap(keyword) && value.is_object()) {
        // Going through "properties", "filter", "properties", "region" gives the path {"filter",
        // "region"}. Once a step leaves "properties", everything below stays unreachable, but it
        // is still walked so that a marking there is refused rather than overlooked. The keys of
        // these maps are names, not keywords: a property called "default" is walked like any
        // other.
        const bool throughProperties = node.reachable && keyword == "properties";
        for (const auto& [property, schema] : value.items()) {
          std::vector<std::string> path;
          if (throughProperties) {
            path = node.path;
            path.push_back(property);
          }
          pending.push_back({&schema, throughProperties, std::move(path)});
        }
      } else if (!isData(keyword) && (value.is_object() || value.is_array())) {
        // Keywords not listed above, unknown ones included, are taken to hold schemas, so a
        // marking below them rejects the tool.
        pending.push_back({&value, false, {}});
      }
    }
  }
  return found;
}

std::optional<std::string> paramHeaderValue(const nlohmann::json& argument) {
  constexpr std::int64_t kMaxSafe = (std::int64_t{1} << 53) - 1;
  if (argument.is_string()) return encodeHeaderValue(argument.get_ref<const std::string&>());
  if (argument.is_boolean()) return argument.get<bool>() ? "true" : "false";
  // Must come before the signed test: is_number_integer() is true for unsigned values too, and
  // 2^64 - 1 read as int64 would become -1 and pass the range check. The largest value accepted is
  // 9007199254740991; a number written as 5.0 is a float and gets no header.
  if (argument.is_number_unsigned()) {
    const auto value = argument.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(kMaxSafe)) return std::to_string(value);
  } else if (argument.is_number_integer()) {
    const auto value = argument.get<std::int64_t>();
    if (value >= -kMaxSafe && value <= kMaxSafe) return std::to_string(value);
  }
  return std::nullopt;
}

std::vector<ToolHeaders::Rejected> ToolHeaders::learn(nlohmann::json& result) {
  std::vector<Rejected> rejected;
  if (!result.is_object()) return rejected;
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) return rejected;
  // Only noted during the loop: erasing at once would shift the indexes and invalidate `toolName`,
  // which refers into the array.
  std::vector<std::size_t> leftOut;
  for (std::size_t index = 0; index < tools->size(); ++index) {
    const nlohmann::json& tool = (*tools)[index];
    const auto name = tool.is_object() ? tool.find("name") : tool.end();
    // Not a tool this proxy could call for anyone: passed on as it is.
    if (!tool.is_object() || name == tool.end() || !name->is_string()) continue;
    const std::string& toolName = name->get_ref<const std::string&>();
    const auto schema = tool.find("inputSchema");
    auto headers = schema == tool.end() ? Result<std::vector<ParamHeader>>(std::vector<ParamHeader>{})
                                        : paramHeadersOf(*schema);
    if (!headers) {
      rejected.push_back({toolName, headers.error().message});
      leftOut.push_back(index);
      // Drops what an earlier list taught about this tool, so that calls do not carry outdated
      // headers. Tools absent from this list keep their entries.
      tools_.erase(toolName);
    } else if (headers.value().empty()) {
      tools_.erase(toolName);
    } else {
      tools_[toolName] = std::move(headers.value());
    }
  }
  // From the back, so that the remaining indexes stay right: with {1, 3}, erasing 1 first would
  // move the tool at 3 to 2.
  for (auto it = leftOut.rbegin(); it != leftOut.rend(); ++it) tools->erase(*it);
  return rejected;
}

std::vector<HttpHeader> ToolHeaders::headersFor(std::string_view tool, const nlohmann::json& arguments) const {
  std::vector<HttpHeader> headers;
  const auto known = tools_.find(tool);
  if (known == tools_.end()) return headers;
  for (const ParamHeader& param : known->second) {
    const nlohmann::json* value = &arguments;
    for (const std::string& step : param.path) {
      // A missing argument, or a non-object where the path goes deeper, gives null and skips just
      // this header: {"filter": 5} has nothing for {"filter", "region"}.
      const auto it = value->is_object() ? value->find(step) : value->end();
      value = it == value->end() ? nullptr : &*it;
      if (!value) break;
    }
    if (!value) continue;
    if (auto text = paramHeaderValue(*value)) headers.push_back({"Mcp-Param-" + param.name, std::move(*text)});
  }
  return headers;
}

}  // namespace wistmoor::proxy
