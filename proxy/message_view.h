// The small parsed view of an input line that the relay needs: its id, to
// answer it, and its method, to log it and to see a handshake.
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

}  // namespace wistmoor::proxy
