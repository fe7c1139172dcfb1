// Diagnostic lines of the sign-in and push code ("[OAuth] ...", "[Push] ..."),
// one line each, never carrying a secret.
#pragma once

#include <mutex>
#include <string_view>

namespace wistmoor {

class LineLog {
 public:
  virtual ~LineLog() = default;
  // Writes the text and a line end. Safe from any thread.
  virtual void writeLine(std::string_view line) = 0;
};

/// Standard output, one whole write per line so that lines from different
/// threads never interleave and reach a pipe at once.
class StdoutLineLog final : public LineLog {
 public:
  void writeLine(std::string_view line) override;

 private:
  std::mutex mutex_;
};

}  // namespace wistmoor
