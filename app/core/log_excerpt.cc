#include "app/core/log_excerpt.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

#include "common/text.h"

namespace wistmoor {

namespace {

constexpr std::size_t kExcerptCharacters = 500;

// Without ICU's break data, code points are the closest safe unit: the cut
// may then separate a mark from its letter, but never splits a sequence.
std::string firstCodePoints(std::string_view utf8, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < utf8.size(); ++n) pos += decodeUtf8(utf8, pos).length;
  return std::string(utf8.substr(0, pos));
}

}  // namespace

std::string firstCharacters(std::string_view utf8, std::size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_SUCCESS(status)) characters->setText(text, status);
  if (U_FAILURE(status)) {
    utext_close(text);
    return firstCodePoints(utf8, count);
  }
  // Over UTF-8 text the iterator's boundaries are byte offsets.
  std::size_t end = 0;
  characters->first();
  for (std::size_t n = 0; n < count; ++n) {
    const int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = static_cast<std::size_t>(next);
  }
  utext_close(text);
  return std::string(utf8.substr(0, end));
}

std::string bodyExcerpt(std::string_view body) {
  if (!isValidUtf8(body)) return "(no body)";
  return firstCharacters(body, kExcerptCharacters);
}

}  // namespace wistmoor
