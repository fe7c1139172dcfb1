// Splits a file descriptor's bytes into lines, in one fixed buffer that is
// allocated once and never grows: a line together with its line end must fit
// into it. Lines end at LF; a CR just before the LF is dropped; the last line
// needs no LF.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wistmoor::proxy {

class LineReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 1'048'576;

  enum class Status { Line, End, Error };
  struct Next {
    Status status;
    // For Line: the line without its line end, valid until the next call.
    std::string_view line;
    // For Error: what went wrong.
    std::string error;
  };

  explicit LineReader(int fd, std::size_t capacity = kDefaultCapacity);

  // The next line, waiting for input as long as it takes.
  Next next();

  // For an event loop: the next line among the bytes read so far, or the
  // end, or the error; nothing when more input is needed first.
  std::optional<Next> take();
  // One read of what the descriptor has (after poll() said it is readable,
  // this does not wait).
  void fill();

  int fd() const { return fd_; }

 private:
  int fd_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
  bool atEnd_ = false;
  std::string readError_;  // set when a read failed
};

}  // namespace wistmoor::proxy
