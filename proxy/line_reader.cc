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
    if (auto next = take()) return std::move(*next);
    fill();
  }
}

std::optional<LineReader::Next> LineReader::take() {
  const char* data = buffer_.get();
  if (const void* lf = std::memchr(data + begin_, '\n', end_ - begin_)) {
    const std::size_t lineEnd = static_cast<const char*>(lf) - data;
    const std::string_view line(data + begin_, lineEnd - begin_);
    begin_ = lineEnd + 1;
    return Next{Status::Line, dropCR(line), {}};
  }
  if (!readError_.empty()) return Next{Status::Error, {}, readError_};
  if (atEnd_) {
    if (begin_ == end_) return Next{Status::End, {}, {}};
    const std::string_view line(data + begin_, end_ - begin_);
    begin_ = end_;
    return Next{Status::Line, dropCR(line), {}};
  }
  if (begin_ == 0 && end_ == capacity_) {
    return Next{Status::Error, {}, "line too long: over " + std::to_string(capacity_) + " bytes with its line end"};
  }
  return std::nullopt;
}

void LineReader::fill() {
  if (atEnd_ || !readError_.empty()) return;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) return;  // take() reports the line too long
  const ssize_t n = readSome(fd_, buffer_.get() + end_, capacity_ - end_);
  if (n < 0) {
    readError_ = std::string("read standard input: ") + std::strerror(errno);
  } else if (n == 0) {
    atEnd_ = true;
  } else {
    end_ += static_cast<std::size_t>(n);
  }
}

}  // namespace wistmoor::proxy
