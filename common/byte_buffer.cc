#include "common/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace wistmoor {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2u << 20;
// Address space set aside up front. Only addresses: nothing is committed or
// resident until written. Growing inside it never moves a byte.
constexpr std::size_t kReservation = std::size_t{4} << 30;
// Past this the buffer asks for huge pages; before it, a huge page would
// hold mostly unused room. clear() keeps the memory up to here for the next
// use, pages already in place (a reply of 1 MiB, say), and gives back the
// rest.
constexpr std::size_t kHugeFrom = 2u << 20;
constexpr std::size_t kKept = kHugeFrom;
// The first writable part: most lines and replies fit.
constexpr std::size_t kFirst = 64u << 10;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Inaccessible address space of `size` bytes starting on a huge-page
// boundary, so that every whole huge page inside can be one; null when even
// that cannot be had.
char* reserveAddresses(std::size_t size) {
  void* p = mmap(nullptr, size + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const auto aligned = roundUp(start, kHugePage);
  if (aligned > start) munmap(p, aligned - start);
  const auto tail = start + size + kHugePage - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  char* base = reinterpret_cast<char*>(aligned);
  if (size > kHugeFrom) madvise(base + kHugeFrom, size - kHugeFrom, MADV_HUGEPAGE);
  return base;
}

}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  capacity = roundUp(capacity, capacity >= kHugeFrom ? kHugePage : kPage);
  if (capacity > reserved_) {
    // The first use, or (rarely) more than the reservation holds: a new
    // one takes over, and what was held is copied across once.
    std::size_t size = std::max(kReservation, roundUp(capacity, kHugePage));
    char* fresh = reserveAddresses(size);
    if (!fresh && size > capacity) {
      // Address space is limited (ulimit -v): set aside only what is asked.
      size = roundUp(capacity, kHugePage);
      fresh = reserveAddresses(size);
    }
    if (!fresh) throw std::bad_alloc();
    if (mprotect(fresh, capacity, PROT_READ | PROT_WRITE) != 0) {
      munmap(fresh, size);
      throw std::bad_alloc();
    }
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    const std::size_t held = size_;
    release();
    data_ = fresh;
    size_ = held;
    capacity_ = capacity;
    reserved_ = size;
    return;
  }
  // Pages become writable here and resident only once written.
  if (mprotect(data_ + capacity_, capacity - capacity_, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
  capacity_ = capacity;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) reserve(std::max({needed, capacity_ + capacity_ / 2, kFirst}));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = needed;
}

void ByteBuffer::clear() {
  size_ = 0;
  if (capacity_ <= kKept) return;
  char* const from = data_ + kKept;
  madvise(from, capacity_ - kKept, MADV_DONTNEED);
  mprotect(from, capacity_ - kKept, PROT_NONE);
  capacity_ = kKept;
}

void ByteBuffer::release() {
  if (data_) munmap(data_, reserved_);
  data_ = nullptr;
  size_ = capacity_ = reserved_ = 0;
}

}  // namespace wistmoor
