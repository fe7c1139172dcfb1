// The knowledge-base dashboard: how many topic and project articles and
// skills the server holds, and the date of its latest news, as it words it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wistmoor {

struct KnowledgeStats {
  std::int64_t topics = 0;
  std::int64_t projects = 0;
  std::int64_t skills = 0;
  std::string latestNewsDate;

  bool operator==(const KnowledgeStats&) const = default;
};

// Reads a statistics reply: a strict JSON object, else nothing. Each figure
// is read on its own and defaults to 0 (or empty text) when its path is
// missing or of another type; a count must be a number with a whole value
// that fits a signed 64-bit integer (12 and 12.0 count; 12.5, "12" do not).
std::optional<KnowledgeStats> readKnowledgeStats(std::string_view body);

}  // namespace wistmoor
