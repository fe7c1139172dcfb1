// The error reply to a failed input line: the message view of any line, and
// the reply built from it, which is valid JSON that gives back the line's id
// (null for one nested too deep) and the message text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "proxy/jsonrpc_error.h"
#include "proxy/message_view.h"
#include "proxy/relay_loop.h"

namespace {

// Numbers are written as the shortest decimal that reads back as the same
// double, so an id compares by that value.
bool sameId(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameId(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameId(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor::proxy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The line, and after a NUL the error text (which may hold anything).
  const std::size_t nul = input.find('\0');
  const std::string_view line = input.substr(0, nul);
  const std::string_view message = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const MessageView view = parseMessageView(line);
  if (!view.id) return 0;
  const std::string reply = encodeJSONRPCError(*view.id, kInternalErrorCode, message);
  FUZZ_CHECK(reply.find('\n') == std::string::npos);
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed["jsonrpc"] == "2.0");
  FUZZ_CHECK(parsed["error"]["code"] == kInternalErrorCode);
  // An id nested too deep comes back as null; any other as it was.
  FUZZ_CHECK(!view.idTooDeep || view.id->is_null());
  FUZZ_CHECK(sameId(parsed["id"], *view.id));
  if (wistmoor::isValidUtf8(message)) FUZZ_CHECK(parsed["error"]["message"] == message);
  return 0;
}
