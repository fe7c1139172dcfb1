#include "common/curl_url.h"

namespace wistmoor {
namespace {

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

constexpr const char* kNulInside = "a NUL byte inside";

// curl's codes for a part the URL does not have.
bool isMissingPart(CURLUcode rc) {
  switch (rc) {
    case CURLUE_NO_SCHEME:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_OPTIONS:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
    case CURLUE_NO_ZONEID:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<CurlUrl> CurlUrl::parse(std::string_view text, unsigned flags) {
  if (holdsNul(text)) return Error{kNulInside};
  CurlUrl url(curl_url());
  if (!url.url_) return Error{curl_url_strerror(CURLUE_OUT_OF_MEMORY)};
  if (Status parsed = url.set(CURLUPART_URL, text, flags); !parsed) return parsed.error();
  return url;
}

Status CurlUrl::set(CURLUPart part, std::string_view value, unsigned flags) {
  if (holdsNul(value)) return Error{kNulInside};
  const CURLUcode rc = curl_url_set(url_.get(), part, std::string(value).c_str(), flags);
  if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
  return {};
}

Result<std::optional<std::string>> CurlUrl::get(CURLUPart part, unsigned flags) const {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url_.get(), part, &text, flags);
  if (isMissingPart(rc)) return std::optional<std::string>();
  if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
  std::optional<std::string> value(text ? std::string(text) : std::string());
  curl_free(text);
  return value;
}

}  // namespace wistmoor
