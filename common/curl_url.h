// libcurl's URL parser behind one owner: a parsed URL, its parts read and
// set as values or errors, and curl's own strings freed here.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wistmoor {

class CurlUrl {
 public:
  // Parses an absolute URL; `flags` are curl's CURLU_* flags. Text with a
  // NUL inside is refused, since curl would read it only up to the NUL.
  static Result<CurlUrl> parse(std::string_view text, unsigned flags = CURLU_NON_SUPPORT_SCHEME);

  // Sets one part. For the whole URL a relative reference is resolved
  // against the URL held.
  Status set(CURLUPart part, std::string_view value, unsigned flags = CURLU_NON_SUPPORT_SCHEME);

  // One part as curl writes it, or nothing when the URL has no such part
  // (no query, no port, no user); an error when it cannot be read.
  Result<std::optional<std::string>> get(CURLUPart part, unsigned flags = 0) const;

  // For CURLOPT_CURLU; it stays owned here.
  CURLU* handle() const { return url_.get(); }

 private:
  struct Cleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  explicit CurlUrl(CURLU* url) : url_(url) {}

  std::unique_ptr<CURLU, Cleanup> url_;
};

}  // namespace wistmoor
