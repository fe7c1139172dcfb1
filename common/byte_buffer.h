// Bytes of any amount held in one place: a reply body, or a line of a stream
// whose end has not arrived yet.
//
// The memory lies in address space set aside up front, in two parts. Up to
// half a MiB sits at the start, in small pages that stay for the next use.
// More sits in the large part, which asks for huge pages (thousands of page
// faults become a few: filling fresh memory is much of the cost of receiving
// a large reply), grows in place there, never copied, so holding N bytes
// never needs room for 2N, and is given back when the buffer is cleared. A
// buffer that outgrows the small part moves its bytes into the large part
// once: a copy of at most half a MiB. Only what was written takes up memory.
//
// Bytes in the large part are never written twice, so a pipe may take them
// by reference instead of a copy (lendable()).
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
  // Empties the buffer. The small part's memory stays for what comes next;
  // the large part's is given back.
  void clear();

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The held bytes that a pipe may take by reference to their pages
  // (lendAll in common/stream_io.h): all of them once they lie in the large
  // part, none before. The buffer only ever appends, and clear() gives the
  // large part's pages back, so these bytes are never written again: what
  // comes next lands in fresh pages.
  std::string_view lendable() const;

 private:
  bool inLargePart() const;
  void reserveSmall(std::size_t capacity);
  void reserveLarge(std::size_t capacity);
  void release();

  char* base_ = nullptr;           // the addresses set aside
  std::size_t reserved_ = 0;
  std::size_t smallWritable_ = 0;  // writable from base_ on
  char* data_ = nullptr;           // base_, or the large part's start
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;       // writable from data_ on
};

}  // namespace wistmoor
