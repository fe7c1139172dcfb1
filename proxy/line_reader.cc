/*
 * Hands out lines as views into the buffer: each call searches the unread bytes from begin_ to
 * end_ for an LF and reads more only when it finds none.
 */
#include "proxy/line_reader.h"

#include <cerrno>
#include <cstring>

#include "common/stream_io.h"

namespace wistmoor::proxy {
namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), buffer_(new char[capacity]) {}

LineReader::Next LineReader::next() {
  for (;;) {
    const char* data = buffer_.get();
    if (const void* lf = std::memchr(data + begin_, '\n', end_ - begin_)) {
      const std::size_t lineEnd = static_cast<const char*>(lf) - data;
      const std::string_view line(data + begin_, lineEnd - begin_);
      begin_ = lineEnd + 1;
      return {Status::Line, dropCR(line), {}};
    }
    // Bytes left after the end of input form one last line; taking them all makes the following
    // call return End.
    if (atEnd_) {
      if (begin_ == end_) return {Status::End, {}, {}};
      const std::string_view line(data + begin_, end_ - begin_);
      begin_ = end_;
      return {Status::Line, dropCR(line), {}};
    }
    // Moving the partial line to the front overwrites lines already returned.
    if (begin_ > 0) {
      std::memmove(buffer_.get(), data + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Unread bytes start at 0 here, so a full buffer is one line without its LF: at capacity 8,
    // seven characters and an LF fit, eight do not.
    if (end_ == capacity_) {
      return {Status::Error, {}, "line too long: over " + std::to_string(capacity_) + " bytes with its line end"};
    }
    const ssize_t n = readSome(fd_, buffer_.get() + end_, capacity_ - end_);
    if (n < 0) {
      return {Status::Error, {}, std::string("read standard input: ") + std::strerror(errno)};
    }
    if (n == 0) {
      atEnd_ = true;
    } else {
      end_ += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace wistmoor::proxy
