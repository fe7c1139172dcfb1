// Compact JSON text fixed to the last detail: members in sorted order, no
// white space, shortest round-trip numbers, <, >, & and U+2028/U+2029
// escaped, invalid UTF-8 replaced by U+FFFD. No JSON library writes that
// form, so the writer is our own; reading goes through nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace wistmoor::proxy {

// Appends the compact JSON text of a value: object members sorted by name,
// every number written as the shortest decimal that reads back as the same
// double.
void appendJson(std::string& out, const nlohmann::json& value);

// Appends a JSON string literal with the escapes described above.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace wistmoor::proxy
