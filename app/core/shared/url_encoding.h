// URL query encoding and parsing, for the authorization URL, the form
// bodies sent to the token endpoint and the callback URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wistmoor {

// Percent-encodes a query name or value. Letters, digits, "-._~" and the
// characters a query may carry literally (":/?@!$'()*,;") stay as they are;
// "&", "=", "+", "#", "%", space, controls and non-ASCII bytes become %XX.
// So "openid offline_access" becomes "openid%20offline_access" and
// "wistmoor-auth://callback" stays unchanged.
std::string encodeQueryComponent(std::string_view text);

// Decodes %XX sequences; "+" stays "+". Nothing when a "%" is not followed by
// two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

// "name=value" pairs joined by "&", each side encoded as above.
struct QueryItem {
  std::string name;
  std::string value;
};
std::string buildQuery(const std::vector<QueryItem>& items);

// The query items of a URL in order, percent-decoded. An item without "="
// has no value. Nothing when the URL does not parse; an empty list when it
// has no query.
struct ParsedQueryItem {
  std::string name;
  std::optional<std::string> value;
};
std::optional<std::vector<ParsedQueryItem>> queryItems(std::string_view url);

// True when the text parses as an absolute URL with a scheme.
bool isParsableUrl(std::string_view url);

}  // namespace wistmoor
