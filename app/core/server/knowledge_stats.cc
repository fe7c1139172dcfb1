#include "app/core/server/knowledge_stats.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace wistmoor {

namespace {

using Json = nlohmann::json;

// The member of an object, when the parent is an object that has it.
const Json* member(const Json* parent, const char* key) {
  if (!parent || !parent->is_object()) return nullptr;
  auto it = parent->find(key);
  return it == parent->end() ? nullptr : &*it;
}

// A JSON number with a whole value in the signed 64-bit range; 12.0 counts
// like 12. Anything else reads as 0.
std::int64_t wholeNumber(const Json* value) {
  if (!value) return 0;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n)
                                                                                      : 0;
  }
  if (value->is_number_float()) {
    double d = value->get<double>();
    // 2^63 is exactly representable; the range is [-2^63, 2^63).
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isfinite(d) && std::trunc(d) == d && d >= -kLimit && d < kLimit) return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::string text(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::optional<KnowledgeStats> readKnowledgeStats(std::string_view body) {
  Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const Json* articles = member(&json, "articles");
  const Json* skills = member(&json, "skills");
  const Json* news = member(&json, "news");
  return KnowledgeStats{
      wholeNumber(member(articles, "topics")),
      wholeNumber(member(articles, "projects")),
      wholeNumber(member(skills, "total")),
      text(member(news, "latest_date")),
  };
}

}  // namespace wistmoor
