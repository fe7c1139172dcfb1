// The redirect that ends a browser sign-in: "wistmoor-auth://callback?code=...".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wistmoor {

inline constexpr std::string_view kCallbackScheme = "wistmoor-auth";
inline constexpr std::string_view kRedirectUri = "wistmoor-auth://callback";

// The value of the first query item named exactly "code", percent-decoded;
// an empty value counts. Nothing when the URL does not parse, has no "code"
// item, or that item has no "=".
std::optional<std::string> callbackCode(std::string_view url);

// The items of a callback that decide what it means, each the first item of
// its name, percent-decoded; an item without "=" counts as absent.
struct CallbackItems {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  // The provider that answered, when it says (RFC 9207).
  std::optional<std::string> iss;
};
// Nothing when the URL does not parse.
std::optional<CallbackItems> callbackItems(std::string_view url);

// Whether a callback carries the state its sign-in was started with. The
// comparison takes the same time wherever the texts differ.
bool callbackStateMatches(std::string_view url, std::string_view expectedState);

// What the running instance accepts from the scheme handler: at most 8 KiB of
// printable ASCII forming a URL with scheme "wistmoor-auth", host "callback",
// no user, password or port, and an empty path.
bool isWellFormedCallbackUrl(std::string_view url);

}  // namespace wistmoor
