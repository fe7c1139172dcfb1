#include "app/core/server/mcp_response.h"

#include "common/text.h"

namespace wistmoor {

namespace {

// The tab and the Unicode space separators (general category Zs). Line
// breaks, CR among them, are not included.
bool isHorizontalSpace(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Text known to be valid UTF-8, without horizontal space at either end.
std::string_view trimHorizontalSpace(std::string_view text) {
  std::size_t first = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    if (!isHorizontalSpace(ch.codePoint)) {
      if (first == text.size()) first = pos;
      end = pos + ch.length;
    }
    pos += ch.length;
  }
  return first == text.size() ? std::string_view() : text.substr(first, end - first);
}

// An object or an array; scalars at the top level are refused.
std::optional<nlohmann::json> parseContainer(std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !(json.is_object() || json.is_array())) return std::nullopt;
  return json;
}

}  // namespace

std::optional<nlohmann::json> parseResponse(std::string_view body) {
  if (!isValidUtf8(body)) return std::nullopt;

  std::size_t end = body.size();
  for (;;) {
    const std::size_t lf = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    std::string_view line = trimHorizontalSpace(body.substr(start, end - start));
    if (!line.empty()) {
      if (line.starts_with("data:")) line = trimHorizontalSpace(line.substr(5));
      auto json = parseContainer(line);
      if (json && json->is_object() && (json->contains("result") || json->contains("error"))) return json;
    }
    if (lf == std::string_view::npos) break;
    end = lf;
  }

  auto whole = parseContainer(body);
  if (whole && whole->is_object()) return whole;
  return std::nullopt;
}

}  // namespace wistmoor
