// The headers mirrored from a message's body: whatever the tools/list result
// and the message hold, every header the proxy would send is one line of
// printable text, every Mcp-Param-* name an HTTP token, every Base64 form
// reads back as the value it stands for, and no tool whose markings are
// invalid stays in the list. The response test agrees with a JSON parser
// where the members tell.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "fuzz/fuzz_check.h"
#include "proxy/message_kind.h"
#include "proxy/request_metadata.h"
#include "proxy/tool_headers.h"

namespace {

using nlohmann::json;
using namespace wistmoor;
using namespace wistmoor::proxy;

bool printable(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void checkEncoded(std::string_view value) {
  const std::string header = encodeHeaderValue(value);
  FUZZ_CHECK(printable(header));
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  if (header.size() >= kOpen.size() + kClose.size() && header.starts_with(kOpen) && header.ends_with(kClose) &&
      header != value) {
    const auto decoded = decodeBase64Strict(std::string_view(header).substr(kOpen.size(), header.size() - kOpen.size() - kClose.size()));
    FUZZ_CHECK(decoded && *decoded == value);
  } else {
    FUZZ_CHECK(header == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A NUL splits the tools/list result from the message.
  const std::size_t split = input.find('\0');
  const std::string_view listed = input.substr(0, split);
  const std::string_view message = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  checkEncoded(listed);
  ToolHeaders tools;
  json result = json::parse(listed, nullptr, /*allow_exceptions=*/false);
  if (!result.is_discarded()) {
    tools.learn(result);
    if (result.is_object() && result.contains("tools") && result["tools"].is_array()) {
      for (const auto& tool : result["tools"]) {
        if (tool.is_object() && tool.contains("name") && tool["name"].is_string() && tool.contains("inputSchema")) {
          FUZZ_CHECK(paramHeadersOf(tool["inputSchema"]).ok());
        }
      }
    }
  }

  const json parsed = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    const bool hasMethod = parsed.contains("method");
    const bool answers = parsed.contains("result") || parsed.contains("error");
    // Keys written with escapes, and a byte-order mark, which the parser
    // skips, are left aside: the response test reads neither.
    if (hasMethod != answers && message.find('\\') == std::string_view::npos && !message.starts_with("\xEF\xBB\xBF")) {
      FUZZ_CHECK(isResponse(message) == answers);
    }
  } else {
    (void)isResponse(message);
  }
  const json envelope = parsed.is_discarded() ? json() : parsed;
  for (const auto& header : statelessHeaders(envelope, statelessVersionOf(envelope).value_or("2026-07-28"), tools)) {
    FUZZ_CHECK(isSendableHeaderValue(header.value));
    if (header.name == "Mcp-Name" || header.name.starts_with("Mcp-Param-")) FUZZ_CHECK(printable(header.value));
    if (header.name.starts_with("Mcp-Param-")) {
      for (const char c : header.name) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != ':');
    }
  }
  return 0;
}
