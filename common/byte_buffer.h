// Bytes of any amount held in one place: a reply body, or a line of a stream
// whose end has not arrived yet.
//
// The memory lies in address space set aside up front, where the buffer
// grows in place: no copy, so holding N bytes never needs room for 2N, and
// no page moved, which costs every core a TLB flush. Only what was written
// takes up memory. Large buffers ask for huge pages, which turns thousands
// of page faults into a few: filling fresh memory is much of the cost of
// receiving a large reply.
#pragma once

#include <cstddef>
#include <string_view>

namespace wistmoor {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Room for at least `capacity` bytes in all. Throws std::bad_alloc when
  // the memory cannot be had.
  void reserve(std::size_t capacity);
  // Throws std::bad_alloc like reserve().
  void append(std::string_view bytes);
  // Empties the buffer. The memory of the first 2 MiB stays for what comes
  // next; more is given back.
  void clear();

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;   // writable from data_ on
  std::size_t reserved_ = 0;   // addresses set aside from data_ on
};

}  // namespace wistmoor
