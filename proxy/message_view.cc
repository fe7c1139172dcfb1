#include "proxy/message_view.h"

#include <utility>
#include <vector>

#include "common/text.h"

namespace wistmoor::proxy {
namespace {

// The JSON reader rejects invalid UTF-8 outright; replacing each bad byte with
// U+FFFD first lets a line with a stray byte inside a string still yield its
// id, with the byte shown as U+FFFD.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    if (ch.valid) {
      out.append(text.substr(pos, ch.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += ch.length;
  }
  return out;
}

// Whether arrays and objects nest deeper than `limit` anywhere in the value.
// Walked with a stack of its own: the value may nest far deeper than the
// call stack could follow.
bool nestsDeeperThan(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_array() && !node->is_object()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

MessageView parseMessageView(std::string_view line) {
  MessageView view;
  const std::string clean = isValidUtf8(line) ? std::string(line) : replaceInvalidUtf8(line);
  nlohmann::json parsed = nlohmann::json::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return view;
  if (auto id = parsed.find("id"); id != parsed.end()) {
    // Moved, never copied: a copy recurses once per level. An id nested
    // too deep to write back without the same recursion is answered as null.
    if (nestsDeeperThan(*id, kMaxIdDepth)) {
      view.id = nlohmann::json(nullptr);
      view.idTooDeep = true;
    } else {
      view.id = std::move(*id);
    }
  }
  if (auto method = parsed.find("method"); method != parsed.end() && method->is_string()) {
    view.method = method->get<std::string>();
  }
  return view;
}

}  // namespace wistmoor::proxy
