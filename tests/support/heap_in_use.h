// What the test program holds on the heap now, for tests that check that
// repeated work leaves nothing behind.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own figure (its public interface; gcc ships no
// header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace wistmoor::test {

// Bytes in use in every arena and in blocks of their own. Under
// AddressSanitizer the heap is the sanitizer's own, which glibc's figures
// do not see.
inline std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace wistmoor::test
