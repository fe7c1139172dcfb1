// The app's reading of an MCP reply body, plain JSON or an event stream: a
// reply found is always a JSON object.
#include <cstdint>
#include <string>

#include "app/core/server/mcp_response.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = wistmoor::parseResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (reply) FUZZ_CHECK(reply->is_object());
  return 0;
}
