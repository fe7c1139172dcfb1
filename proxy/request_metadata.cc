/*
 * Reads a parsed JSON-RPC message and derives from it the headers its POST carries, without
 * changing the message. The lookups go through a helper that yields null for a missing member, so
 * a message of unexpected shape ends the walk early with the headers gathered so far. The headers
 * for marked arguments come last and depend on what the given ToolHeaders has learnt before.
 */
#include "proxy/request_metadata.h"

#include "common/base64.h"

namespace wistmoor::proxy {
namespace {

// Where the name that Mcp-Name carries lies, by method.
std::string_view nameMemberOf(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return {};
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string encodeHeaderValue(std::string_view value) {
  bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ';
  for (const char c : value) {
    // Bytes above 0x7E fail whether char is signed or not: as a signed char, 0xC3 is -61 and falls
    // below 0x20.
    if (c < 0x20 || c > 0x7E) plain = false;
  }
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The length test keeps the two marks from overlapping: "=?base64?=" has 10 characters, fewer
  // than 9 + 2, so it goes plain.
  const bool looksEncoded = value.size() >= kOpen.size() + kClose.size() && value.starts_with(kOpen) &&
                            value.ends_with(kClose);
  // An empty value goes encoded too: an empty header line reads as none.
  if (plain && !looksEncoded) return std::string(value);
  return std::string(kOpen) + encodeBase64(value) + std::string(kClose);
}

std::optional<std::string> statelessVersionOf(const nlohmann::json& message) {
  const nlohmann::json* params = member(message, "params");
  const nlohmann::json* meta = params ? member(*params, "_meta") : nullptr;
  const nlohmann::json* version = meta ? member(*meta, kProtocolVersionMeta) : nullptr;
  if (!version || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

std::vector<HttpHeader> statelessHeaders(const nlohmann::json& message, std::string_view version,
                                         const ToolHeaders& tools) {
  std::vector<HttpHeader> headers;
  if (isSendableHeaderValue(version)) headers.push_back({std::string(kProtocolVersionHeader), std::string(version)});

  const nlohmann::json* method = member(message, "method");
  if (!method || !method->is_string()) return headers;
  const std::string& name = method->get_ref<const std::string&>();
  if (isSendableHeaderValue(name)) headers.push_back({"Mcp-Method", name});

  const nlohmann::json* params = member(message, "params");
  const std::string_view nameMember = nameMemberOf(name);
  const nlohmann::json* target = params && !nameMember.empty() ? member(*params, nameMember) : nullptr;
  if (!target || !target->is_string()) return headers;
  const std::string& targetName = target->get_ref<const std::string&>();
  // Encoding makes any string fit a header line, so the name, unlike the method, needs no check
  // first.
  headers.push_back({"Mcp-Name", encodeHeaderValue(targetName)});

  if (name == "tools/call") {
    // `params` cannot be null here, since `target` was found in it.
    if (const nlohmann::json* arguments = member(*params, "arguments")) {
      for (HttpHeader& header : tools.headersFor(targetName, *arguments)) headers.push_back(std::move(header));
    }
  }
  return headers;
}

}  // namespace wistmoor::proxy
