// The URL and form encoders: an encoded component holds only characters a
// query keeps as they are and decodes back to the input; a built query reads
// back as the same items.
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/shared/url_encoding.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = encodeQueryComponent(input);
  for (char c : encoded) {
    FUZZ_CHECK(c != '&' && c != '=' && c != '#' && c != '+' && c != ' ' && static_cast<unsigned char>(c) > 0x20 &&
               static_cast<unsigned char>(c) < 0x7f);
  }
  FUZZ_CHECK(percentDecode(encoded) == std::string(input));
  percentDecode(input);
  queryItems(input);

  // Items: the input cut at NUL bytes, taken as name, value, name, ...
  std::vector<QueryItem> items;
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    parts.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) items.push_back({parts[i], parts[i + 1]});
  const auto read = queryItems("https://h/p?" + buildQuery(items));
  FUZZ_CHECK(read.has_value() && read->size() == items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    FUZZ_CHECK((*read)[i].name == items[i].name && (*read)[i].value == items[i].value);
  }
  return 0;
}
