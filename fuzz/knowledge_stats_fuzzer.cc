// The statistics reply: any body reads as nothing or as figures, and only a
// JSON object gives figures.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/server/knowledge_stats.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto stats = wistmoor::readKnowledgeStats(body);
  if (stats) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    FUZZ_CHECK(json.is_object());
  }
  return 0;
}
