// Readers of the keyring's D-Bus replies (the freedesktop Secret Service):
// the answer of SearchItems and of GetSecrets. The replies come from another
// process, so their shape is checked, not assumed, and a secret's size is
// looked at before any of it is copied.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace wistmoor {

// The secret of one item as GetSecrets returned it.
struct ItemSecret {
  // Over the size limit: `value` stays empty, the bytes are never copied.
  bool tooLarge = false;
  // The secret with leading and trailing white space removed.
  std::string value;
};

// Item path -> its secret.
using ItemSecrets = std::map<std::string, ItemSecret>;

// Reads the (unlocked, locked) answer of SearchItems: the first unlocked
// item path, or empty text when there is none. Nothing when the reply is
// not of that shape.
std::optional<std::string> readFirstUnlockedPath(sd_bus_message* reply);

// Reads the a{o(oayays)} answer of GetSecrets. A secret longer than
// `maxBytes` is marked too large. Nothing when the reply is not of that
// shape.
std::optional<ItemSecrets> readItemSecrets(sd_bus_message* reply, std::size_t maxBytes);

}  // namespace wistmoor
