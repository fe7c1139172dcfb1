// The body excerpt of the health-check lines: whatever a server sends, the
// excerpt is valid UTF-8 without control characters, within its byte limit,
// and cut at a character boundary of the escaped body.
#include <cstdint>
#include <string>

#include "app/core/server/log_excerpt.h"
#include "common/text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string excerpt = bodyExcerpt(body);
  if (!isValidUtf8(body)) {
    FUZZ_CHECK(excerpt == "(no body)");
    return 0;
  }
  FUZZ_CHECK(isValidUtf8(excerpt));
  FUZZ_CHECK(excerpt.size() <= kBodyExcerptBytes);
  for (char c : excerpt) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  // A prefix of the whole body escaped.
  const std::string escaped = escapeControls(body);
  FUZZ_CHECK(escaped.compare(0, excerpt.size(), excerpt) == 0);
  // Cutting again at the same limits changes nothing.
  FUZZ_CHECK(firstCharacters(excerpt, 500, kBodyExcerptBytes) == excerpt);
  return 0;
}
