// The proxy's two streams. Standard output carries protocol messages only,
// each ending in one LF; standard error carries log lines, each prefixed with
// the local date and time ("2026/12/17 09:30:00 ").
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace wistmoor::proxy {

class Output {
 public:
  explicit Output(int fd = 1) : fd_(fd) {}

  // Writes the bytes as they are, in one go. Write errors are not reported:
  // a vanished reader must not stop the relay.
  //
  // Whatever part of the bytes lies inside `lendable` (memory that is never
  // written again: ByteBuffer::lendable()) goes to a pipe by reference
  // instead of being copied into it, which for a large reply is most of the
  // cost of writing it.
  void write(std::string_view bytes, std::string_view lendable = {});
  // Writes the bytes followed by one LF.
  void writeLine(std::string_view bytes, std::string_view lendable = {});
  // Writes each text followed by one LF, straight from where they lie, in
  // as few writes as the system allows.
  void writeLines(std::span<const std::string_view> lines, std::string_view lendable = {});

  // A line written piece by piece while its bytes arrive, so that a large
  // reply reaches the reader as it comes. Until it is closed, whatever else
  // is written waits in memory: no line is ever cut by another.
  bool lineOpen() const { return lineOpen_; }
  void openLine();
  // `lendable` as for write().
  void appendToLine(std::string_view bytes, std::string_view lendable = {});
  // Ends the line with one LF unless its last byte was one, then writes
  // what waited.
  void closeLine();

 private:
  int fd_;
  bool lineOpen_ = false;
  bool lineEndsInLf_ = true;
  std::string waiting_;  // lines written while one was open
};

// Writes one log line to standard error, adding the LF when missing.
void logLine(std::string_view message);

}  // namespace wistmoor::proxy
