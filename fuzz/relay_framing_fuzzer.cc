// Standard input through the line reader and the relay loop: every non-blank
// line reaches the forwarder whole and in order, without its line end, and
// what the loop writes is whole lines, each a JSON-RPC error reply. (The
// loop logs every failure to standard error: run with -close_fd_mask=2.)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "proxy/message_view.h"
#include "proxy/relay_loop.h"
#include "tests/support/scripted_forwarder.h"

namespace {

int fileWith(std::string_view bytes) {
  const int fd = memfd_create("fuzz", 0);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contentsOf(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wistmoor::proxy;
  if (size == 0) return 0;
  // The first byte picks the reader's capacity: mostly small enough that
  // inputs reach the "line too long" end, else the program's own, so lines
  // of any size (ids nested deep, say) reach the loop.
  const std::size_t capacity = data[0] < 0xF0 ? 8 + data[0] * 2 : LineReader::kDefaultCapacity;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // The lines the loop must hand over: split at LF, one CR before it
  // dropped, blank ones skipped; up to the first line that cannot fit.
  std::vector<std::string> expected;
  bool tooLong = false;
  for (std::size_t start = 0; start < input.size();) {
    const std::size_t lf = input.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? input.size() : lf;
    // A line must fit with one byte to spare: its LF, or for a last line
    // without one, the room that lets the reader see the input end.
    if (end - start + 1 > capacity) {
      tooLong = true;
      break;
    }
    std::string_view line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!wistmoor::trimSpace(line).empty()) expected.emplace_back(line);
    start = end + 1;
  }

  const int in = fileWith(input);
  const int outFd = memfd_create("fuzz-out", 0);
  LineReader reader(in, capacity);
  Output out(outFd);
  std::size_t taken = 0;
  std::size_t answerable = 0;
  wistmoor::test::ScriptedForwarder forwarder([&](std::string_view line) -> wistmoor::Status {
    // Every other message fails, so that error replies are written too.
    if (++taken % 2 == 0) return {};
    const auto view = parseMessageView(line);
    if (view.id && (!view.id->is_null() || view.idTooDeep)) ++answerable;
    return wistmoor::Error{"refused"};
  });
  const int status = runRelayLoop(reader, forwarder, out);
  const std::vector<std::string>& seen = forwarder.forwarded;
  const std::string written = contentsOf(outFd);
  close(in);
  close(outFd);

  FUZZ_CHECK(status == (tooLong ? 1 : 0));
  FUZZ_CHECK(seen == expected);
  // Only whole lines, one error reply each.
  FUZZ_CHECK(written.empty() || written.back() == '\n');
  std::size_t replies = 0;
  for (std::size_t start = 0; start < written.size(); ++replies) {
    const std::size_t lf = written.find('\n', start);
    const auto reply = nlohmann::json::parse(written.substr(start, lf - start), nullptr, false);
    FUZZ_CHECK(reply.is_object() && reply.contains("error") && reply["jsonrpc"] == "2.0");
    start = lf + 1;
  }
  FUZZ_CHECK(replies == answerable);
  return 0;
}
