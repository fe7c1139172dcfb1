#include "proxy/output.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/stream_io.h"

namespace wistmoor::proxy {

namespace {

// The parts of one or more writes, in order, each either to be copied or to
// be lent: consecutive parts of a kind go out in one call.
class Parts {
 public:
  Parts(int fd, std::string_view lendable)
      : fd_(fd),
        lendFrom_(reinterpret_cast<std::uintptr_t>(lendable.data())),
        lendTo_(lendFrom_ + lendable.size()) {}

  // Adds the bytes, split where they enter and leave the lendable memory.
  void add(std::string_view bytes) {
    const auto from = reinterpret_cast<std::uintptr_t>(bytes.data()), to = from + bytes.size();
    const std::uintptr_t inFrom = std::clamp(lendFrom_, from, to), inTo = std::clamp(lendTo_, inFrom, to);
    push(bytes.substr(0, inFrom - from), false);
    push(bytes.substr(inFrom - from, inTo - inFrom), true);
    push(bytes.substr(inTo - from), false);
  }

  // Writes what was added; false once a write has failed.
  bool flush() {
    for (std::size_t run = 0; ok_ && run < count_;) {
      std::size_t end = run + 1;
      while (end < count_ && lent_[end] == lent_[run]) ++end;
      const int n = static_cast<int>(end - run);
      ok_ = lent_[run] ? lendAll(fd_, parts_ + run, n) : writeAll(fd_, parts_ + run, n);
      run = end;
    }
    count_ = 0;
    return ok_;
  }

  bool ok() const { return ok_; }

 private:
  void push(std::string_view bytes, bool lent) {
    if (bytes.empty()) return;
    if (count_ == kMaxParts) flush();
    parts_[count_] = {const_cast<char*>(bytes.data()), bytes.size()};
    lent_[count_++] = lent;
  }

  // A writev or vmsplice takes at most IOV_MAX parts.
  static constexpr std::size_t kMaxParts = IOV_MAX;
  const int fd_;
  const std::uintptr_t lendFrom_, lendTo_;
  iovec parts_[kMaxParts];
  bool lent_[kMaxParts];
  std::size_t count_ = 0;
  bool ok_ = true;
};

}  // namespace

void Output::write(std::string_view bytes, std::string_view lendable) {
  if (lineOpen_) {
    waiting_.append(bytes);
    return;
  }
  Parts parts(fd_, lendable);
  parts.add(bytes);
  parts.flush();
}

void Output::writeLine(std::string_view bytes, std::string_view lendable) {
  if (lineOpen_) {
    waiting_.append(bytes).push_back('\n');
    return;
  }
  Parts parts(fd_, lendable);
  parts.add(bytes);
  parts.add("\n");
  parts.flush();
}

void Output::writeLines(std::span<const std::string_view> lines, std::string_view lendable) {
  if (lineOpen_) {
    for (const std::string_view line : lines) waiting_.append(line).push_back('\n');
    return;
  }
  Parts parts(fd_, lendable);
  for (const std::string_view line : lines) {
    parts.add(line);
    parts.add("\n");
    if (!parts.ok()) return;
  }
  parts.flush();
}

void Output::openLine() {
  lineOpen_ = true;
  lineEndsInLf_ = true;
}

void Output::appendToLine(std::string_view bytes, std::string_view lendable) {
  if (!lineOpen_ || bytes.empty()) return;
  lineEndsInLf_ = bytes.back() == '\n';
  Parts parts(fd_, lendable);
  parts.add(bytes);
  parts.flush();
}

void Output::closeLine() {
  if (!lineOpen_) return;
  lineOpen_ = false;
  // A line that ended in LF was begun on a line of its own: nothing more.
  if (!lineEndsInLf_) writeAll(fd_, "\n");
  if (waiting_.empty()) return;
  writeAll(fd_, waiting_);
  waiting_ = std::string();
}

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  // The stamp takes 20 of the 32 bytes, so back() has a character to look at even when the message
  // is empty.
  if (line.back() != '\n') line.push_back('\n');
  Output(2).write(line);
}

}  // namespace wistmoor::proxy
