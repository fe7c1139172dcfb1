#include "proxy/message_kind.h"

#include <cstring>

namespace wistmoor::proxy {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  bool take(char c) {
    skipSpace();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // After the opening quote: the string's raw text, escapes left as they are.
  bool string(std::string_view& raw) {
    const std::size_t start = pos_;
    for (;;) {
      const void* quote = std::memchr(text_.data() + pos_, '"', text_.size() - pos_);
      if (!quote) return false;
      const std::size_t at = static_cast<const char*>(quote) - text_.data();
      // Escaped when an odd number of backslashes stands before it.
      std::size_t slashes = 0;
      while (at - slashes > start && text_[at - slashes - 1] == '\\') ++slashes;
      pos_ = at + 1;
      if (slashes % 2 == 0) {
        raw = text_.substr(start, at - start);
        return true;
      }
    }
  }

  // Steps over one value of any kind.
  bool value() {
    skipSpace();
    std::string_view ignored;
    switch (peek()) {
      case '"':
        ++pos_;
        return string(ignored);
      case '{':
      case '[': {
        int depth = 0;
        while (!atEnd()) {
          const char c = text_[pos_++];
          if (c == '"') {
            if (!string(ignored)) return false;
          } else if (c == '{' || c == '[') {
            ++depth;
          } else if (c == '}' || c == ']') {
            if (--depth == 0) return true;
          }
        }
        return false;
      }
      default:
        while (!atEnd() && peek() != ',' && peek() != '}') ++pos_;
        return true;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool isResponse(std::string_view message) {
  Scanner scan(message);
  if (!scan.take('{')) return false;
  for (;;) {
    std::string_view key;
    if (!scan.take('"') || !scan.string(key) || !scan.take(':')) return false;
    if (key == "method") return false;
    if (key == "result" || key == "error") return true;
    if (!scan.value()) return false;
    if (!scan.take(',')) return false;
  }
}

}  // namespace wistmoor::proxy
