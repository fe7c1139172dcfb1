#include "common/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

namespace wistmoor {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2u << 20;
// Address space set aside up front. Only addresses: nothing is committed or
// resident until written. Growing inside it never moves a byte.
constexpr std::size_t kReservation = std::size_t{4} << 30;
// The small part: lines and replies up to this size stay in pages kept for
// the next use. Past it, filling a fresh huge page costs less than copying
// the bytes into the pipe to the client, which lending them spares.
constexpr std::size_t kSmall = 512u << 10;
// The large part starts on the first huge-page boundary past the small one,
// so that every whole huge page inside can be one.
constexpr std::size_t kLargeAt = kHugePage;
// The first writable part: most lines and replies fit.
constexpr std::size_t kFirst = 64u << 10;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Inaccessible address space of `size` bytes starting on a huge-page
// boundary, its large part asking for huge pages; null when even that
// cannot be had.
char* reserveAddresses(std::size_t size) {
  void* p = mmap(nullptr, size + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const auto aligned = roundUp(start, kHugePage);
  if (aligned > start) munmap(p, aligned - start);
  const auto tail = start + size + kHugePage - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  char* base = reinterpret_cast<char*>(aligned);
  if (size > kLargeAt) madvise(base + kLargeAt, size - kLargeAt, MADV_HUGEPAGE);
  return base;
}

// Addresses for the whole reservation, or (address space is limited:
// ulimit -v) only for `needed` bytes.
std::pair<char*, std::size_t> reserveFor(std::size_t needed) {
  std::size_t size = std::max(kReservation, needed);
  char* base = reserveAddresses(size);
  if (!base && size > needed) {
    size = needed;
    base = reserveAddresses(size);
  }
  if (!base) throw std::bad_alloc();
  return {base, size};
}

}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

bool ByteBuffer::inLargePart() const { return base_ && data_ == base_ + kLargeAt; }

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity <= kSmall && !inLargePart()) {
    reserveSmall(capacity);
  } else {
    reserveLarge(capacity);
  }
}

void ByteBuffer::reserveSmall(std::size_t capacity) {
  capacity = roundUp(capacity, kPage);
  if (!base_) {
    std::tie(base_, reserved_) = reserveFor(kSmall);
    data_ = base_;
  }
  // Pages become writable here and resident only once written.
  if (mprotect(base_ + smallWritable_, capacity - smallWritable_, PROT_READ | PROT_WRITE) != 0) {
    throw std::bad_alloc();
  }
  smallWritable_ = capacity_ = capacity;
}

void ByteBuffer::reserveLarge(std::size_t capacity) {
  capacity = roundUp(capacity, kHugePage);
  if (!base_ || kLargeAt + capacity > reserved_) {
    // The first use, or (rarely) more than the reservation holds: a new one
    // takes over, and what was held is copied across once.
    const auto [fresh, size] = reserveFor(kLargeAt + capacity);
    if (mprotect(fresh + kLargeAt, capacity, PROT_READ | PROT_WRITE) != 0) {
      munmap(fresh, size);
      throw std::bad_alloc();
    }
    if (size_ > 0) std::memcpy(fresh + kLargeAt, data_, size_);
    const std::size_t held = size_;
    release();
    base_ = fresh;
    reserved_ = size;
    data_ = fresh + kLargeAt;
    size_ = held;
    capacity_ = capacity;
    return;
  }
  char* const large = base_ + kLargeAt;
  const std::size_t writable = inLargePart() ? capacity_ : 0;
  if (mprotect(large + writable, capacity - writable, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
  if (!inLargePart()) {
    // Outgrown the small part: the one move, of at most kSmall bytes.
    if (size_ > 0) std::memcpy(large, data_, size_);
    data_ = large;
  }
  capacity_ = capacity;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) {
    std::size_t capacity = std::max({needed, capacity_ + capacity_ / 2, kFirst});
    // Growth alone does not leave the small part while the bytes fit.
    if (!inLargePart() && needed <= kSmall) capacity = std::min(capacity, kSmall);
    reserve(capacity);
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = needed;
}

std::string_view ByteBuffer::lendable() const { return inLargePart() ? view() : std::string_view{}; }

void ByteBuffer::clear() {
  size_ = 0;
  if (!inLargePart()) return;
  // Lent pages stay with the pipe that holds them; the buffer takes fresh
  // ones when it needs the large part again.
  madvise(data_, capacity_, MADV_DONTNEED);
  mprotect(data_, capacity_, PROT_NONE);
  data_ = base_;
  capacity_ = smallWritable_;
}

void ByteBuffer::release() {
  if (base_) munmap(base_, reserved_);
  base_ = data_ = nullptr;
  size_ = capacity_ = reserved_ = smallWritable_ = 0;
}

}  // namespace wistmoor
