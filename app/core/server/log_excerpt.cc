#include "app/core/server/log_excerpt.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

#include "common/text.h"

namespace wistmoor {

namespace {

constexpr std::size_t kExcerptCharacters = 500;

// Without ICU's break data, code points are the closest safe unit: the cut
// may then separate a mark from its letter, but never splits a sequence.
std::string firstCodePoints(std::string_view utf8, std::size_t count, std::size_t maxBytes) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < utf8.size(); ++n) {
    std::size_t next = pos + decodeUtf8(utf8, pos).length;
    if (next > maxBytes) break;
    pos = next;
  }
  return std::string(utf8.substr(0, pos));
}

}  // namespace

std::string firstCharacters(std::string_view utf8, std::size_t count, std::size_t maxBytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_SUCCESS(status)) characters->setText(text, status);
  if (U_FAILURE(status)) {
    utext_close(text);
    return firstCodePoints(utf8, count, maxBytes);
  }
  // Over UTF-8 text the iterator's boundaries are byte offsets.
  std::size_t end = 0;
  characters->first();
  std::size_t n = 0;
  for (; n < count; ++n) {
    const int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE || static_cast<std::size_t>(next) > maxBytes) break;
    end = static_cast<std::size_t>(next);
  }
  utext_close(text);
  // The first cluster alone is longer than the bytes allowed.
  if (n == 0 && count > 0 && !utf8.empty()) return firstCodePoints(utf8, count, maxBytes);
  return std::string(utf8.substr(0, end));
}

std::string bodyExcerpt(std::string_view body) {
  if (!isValidUtf8(body)) return "(no body)";
  // Cut before escaping, so that a huge body is not copied whole; then again,
  // as escapes make the text longer.
  std::string escaped = escapeControls(firstCharacters(body, kExcerptCharacters, kBodyExcerptBytes));
  std::string excerpt = firstCharacters(escaped, kExcerptCharacters, kBodyExcerptBytes);
  // The second cut may fall inside an escape: it ends before it instead.
  if (excerpt.size() < escaped.size()) excerpt.resize(wholeEscapesEnd(excerpt));
  return excerpt;
}

}  // namespace wistmoor
