/*
 * Runs readKnowledgeStats over a table of response bodies and checks that a bad figure costs only
 * that figure, while a body that is not a JSON object yields no stats at all.
 */
#include "app/core/server/knowledge_stats.h"

#include <gtest/gtest.h>

namespace wistmoor {
namespace {

struct Case {
  const char* name;
  std::string body;
  // nullopt means the body was rejected as a whole; KnowledgeStats{0, 0, 0, ""} means it was read
  // but held no usable figure.
  std::optional<KnowledgeStats> expected;
};

// Out-of-range figures become 0 and are not clamped: 9223372036854775807 is kept, one more gives
// 0. Whole floats count, so 12.0 reads as 12.
TEST(ReadKnowledgeStats, ReadsEachFigureOnItsOwnWithDefaults) {
  const Case cases[] = {
      {"all four",
       R"({"articles":{"topics":12,"projects":3},"skills":{"total":5},"news":{"latest_date":"2025-07-01"},"x":1})",
       KnowledgeStats{12, 3, 5, "2025-07-01"}},
      {"empty object", "{}", KnowledgeStats{0, 0, 0, ""}},
      {"articles is a number", R"({"articles":4,"skills":{"total":5},"news":{"latest_date":"d"}})",
       KnowledgeStats{0, 0, 5, "d"}},
      {"12.0 counts, 12.5 and \"12\" do not",
       R"({"articles":{"topics":12.0,"projects":12.5},"skills":{"total":"12"}})", KnowledgeStats{12, 0, 0, ""}},
      {"booleans and null are missing", R"({"articles":{"topics":true,"projects":null}})",
       KnowledgeStats{0, 0, 0, ""}},
      {"the signed 64-bit range, and beyond",
       R"({"articles":{"topics":9223372036854775807,"projects":9223372036854775808},)"
       R"("skills":{"total":-9223372036854775808}})",
       KnowledgeStats{INT64_MAX, 0, INT64_MIN, ""}},
      {"whole floats out of range", R"({"articles":{"topics":1e19,"projects":-1e300}})", KnowledgeStats{0, 0, 0, ""}},
      {"negative counts are kept", R"({"articles":{"topics":-3}})", KnowledgeStats{-3, 0, 0, ""}},
      {"a date that is not text", R"({"news":{"latest_date":20250701}})", KnowledgeStats{0, 0, 0, ""}},
      {"top-level array", R"([{"articles":{"topics":1}}])", std::nullopt},
      {"top-level number", "42", std::nullopt},
      {"HTML", "<html>oops</html>", std::nullopt},
      {"trailing garbage", R"({"articles":{"topics":1}} x)", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stats = readKnowledgeStats(c.body);
    // An empty optional equals only another empty one, so all-zero stats cannot pass for a
    // rejected body.
    EXPECT_EQ(stats, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace wistmoor
