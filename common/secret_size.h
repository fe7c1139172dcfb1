// The largest keyring secret either program reads or writes.
#pragma once

#include <cstddef>

namespace wistmoor {

// A token is a few KiB: no item larger than this is read or written, so a
// huge item is no token, is not kept in memory past its check, and is never
// copied into every request.
inline constexpr std::size_t kMaxSecretBytes = 64 * 1024;

}  // namespace wistmoor
