#include "common/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>

#include "common/http_transfer.h"

namespace wistmoor {
namespace {

std::string_view trimHeaderValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return value;
}

}  // namespace

void initHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool headerNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isSendableHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HeaderLine parseHeaderLine(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) return {HeaderLine::Kind::Status, {}};
  if (line == "\r\n" || line == "\n") return {HeaderLine::Kind::End, {}};
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {HeaderLine::Kind::Field,
          {std::string(trimHeaderValue(line.substr(0, colon))), std::string(trimHeaderValue(line.substr(colon + 1)))}};
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (headerNameEquals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient() {
  initHttp();
  easy_ = curl_easy_init();
  if (easy_) HttpTransfer::configureHandle(easy_);
}

HttpClient::~HttpClient() {
  if (easy_) curl_easy_cleanup(easy_);
}

Result<HttpResponseHead, HttpError> HttpClient::stream(const HttpRequest& request, const HeadHandler& onHead,
                                                       const ChunkHandler& onChunk) {
  HttpTransfer transfer(easy_, request, onHead, onChunk);
  if (auto refused = transfer.begin()) return *refused;
  while (transfer.hopEnded(curl_easy_perform(easy_))) {
  }
  return transfer.outcome();
}

Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  HttpResponse response;
  bool tooLong = false;
  auto result = stream(
      request, [](const HttpResponseHead&) { return BodyAction::Deliver; },
      [&](std::string_view chunk) {
        if (response.body.size() + chunk.size() > kMaxCollectedBody) {
          tooLong = true;
          return false;
        }
        response.body.append(chunk);
        return true;
      });
  if (!result.ok()) {
    if (tooLong) return HttpError{HttpError::Kind::BodyRead, "reply longer than " + std::to_string(kMaxCollectedBody >> 20) + " MiB"};
    return result.error();
  }
  static_cast<HttpResponseHead&>(response) = std::move(result).value();
  return response;
}

}  // namespace wistmoor
