// The JSON-RPC error reply and the small parsed view of an input line that
// it needs.
//
// The reply's bytes are fixed to the last detail (members in sorted order, no
// white space, shortest round-trip numbers, <, >, & and U+2028/U+2029
// escaped, invalid UTF-8 replaced by U+FFFD). No JSON library writes that
// form, so the writer is our own; reading still goes through nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wistmoor::proxy {

// Arrays and objects nested deeper than this in an id make it read as null:
// writing such an id back would take one level of recursion per level.
inline constexpr std::size_t kMaxIdDepth = 64;

// What the relay loop needs to know about a line: its "id" (any JSON value
// nested at most kMaxIdDepth deep, else null) and its "method" when that is
// a string. A line that is not a JSON object has no id and an empty method.
struct MessageView {
  std::optional<nlohmann::json> id;
  std::string method;
  // The line had an id, nested too deep: `id` holds null in its place, and
  // the request is still answered.
  bool idTooDeep = false;
};

MessageView parseMessageView(std::string_view line);

// Appends the compact JSON text of a value: object members sorted by name,
// every number written as the shortest decimal that reads back as the same
// double.
void appendJson(std::string& out, const nlohmann::json& value);

// Appends a JSON string literal with the escapes described above.
void appendJsonString(std::string& out, std::string_view text);

// {"error":{"code":C,"message":M},"id":ID,"jsonrpc":"2.0"}, without a line end.
std::string encodeJSONRPCError(const nlohmann::json& id, int code, std::string_view message);

}  // namespace wistmoor::proxy
