// Whole writes and single reads on a file descriptor that may have been left
// non-blocking by whoever handed it over (a launcher, a parent process): when
// the descriptor is not ready, these wait until it is instead of failing.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace wistmoor {

// Writes every byte of the parts, in order. False when the descriptor
// fails for another reason than being full (the reader is gone, say); the
// parts are then partly consumed.
bool writeAll(int fd, iovec* parts, int count);
bool writeAll(int fd, std::string_view bytes);

// Like writeAll, but a pipe takes the parts by reference to their pages
// (vmsplice) instead of a copy, and holds them until its reader has read
// them: the caller must never write to those bytes again. A descriptor that
// is not a pipe open for writing gets them as from writeAll.
bool lendAll(int fd, iovec* parts, int count);

// One read() that waits for data rather than fail with EAGAIN; also retried
// on EINTR. Returns what read() returns, errno set on -1.
ssize_t readSome(int fd, void* buffer, std::size_t size);

}  // namespace wistmoor
