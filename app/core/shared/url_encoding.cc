/*
 * Turns name and value pairs into query text and reads them back from a URL. Encoding goes byte by
 * byte against a fixed set of literal characters, and decoding fails as a whole on one malformed
 * escape. Reading takes the raw query from the URL parser and splits it before decoding, so that
 * an encoded "&" or "=" stays inside its item.
 */
#include "app/core/shared/url_encoding.h"

#include "common/curl_url.h"

namespace wistmoor {

namespace {

bool keptInQuery(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '@':
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case ';':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses any scheme, without guessing one and without touching the path.
Result<CurlUrl> parse(std::string_view url) { return CurlUrl::parse(url, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS); }

}  // namespace

std::string encodeQueryComponent(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too; a
    // space, 0x20, becomes "%20".
    auto c = static_cast<unsigned char>(ch);
    if (keptInQuery(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // In "a%4" the "%" is at index 1, and 1 + 2 reaches the size of 3: a digit is missing.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string buildQuery(const std::vector<QueryItem>& items) {
  std::string out;
  for (const QueryItem& item : items) {
    if (!out.empty()) out.push_back('&');
    out += encodeQueryComponent(item.name);
    out.push_back('=');
    out += encodeQueryComponent(item.value);
  }
  return out;
}

std::optional<std::vector<ParsedQueryItem>> queryItems(std::string_view url) {
  const auto u = parse(url);
  if (!u) return std::nullopt;
  const auto raw = u.value().get(CURLUPART_QUERY);
  if (!raw) return std::nullopt;
  std::vector<ParsedQueryItem> items;
  if (!raw.value()) return items;
  const std::string& query = *raw.value();

  std::size_t start = 0;
  // After the last item end equals the size, so start moves past it and the loop stops. Empty
  // items, as in "a=1&&b=2", are skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view item(query.data() + start, end - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      // Without "=", eq is npos and the whole item is the name. The first "=" splits, so "a=b=c"
      // has the value "b=c".
      auto name = percentDecode(item.substr(0, eq));
      if (!name) return std::nullopt;
      ParsedQueryItem parsed{*name, std::nullopt};
      if (eq != std::string_view::npos) {
        auto value = percentDecode(item.substr(eq + 1));
        if (!value) return std::nullopt;
        parsed.value = *value;
      }
      items.push_back(std::move(parsed));
    }
    start = end + 1;
  }
  return items;
}

bool isParsableUrl(std::string_view url) { return parse(url).ok(); }

}  // namespace wistmoor
