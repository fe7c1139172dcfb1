// Standard base64 (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wistmoor {

// Encodes with "=" pad characters.
std::string encodeBase64(std::string_view bytes);

// Strict decoding: the length must be a multiple of four, every character
// must be in the alphabet (no white space, no line ends), and "=" may only
// end the text, at most twice. OpenSSL's decoder skips white space and has no
// strict mode, hence this small one.
std::optional<std::string> decodeBase64Strict(std::string_view text);

// The url-safe alphabet without pad characters (RFC 4648, section 5), as used
// by PKCE.
std::string encodeBase64Url(std::string_view bytes);

}  // namespace wistmoor
