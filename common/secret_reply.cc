/*
 * Walks keyring replies with the sd-bus read cursor, where each call consumes the next piece, so
 * the reads have to follow the signature from left to right. A negative return at any step ends in
 * nullopt, which keeps a malformed reply apart from a well-formed empty one. What is returned is
 * copied out and does not depend on the message.
 */
#include "common/secret_reply.h"

#include <cstdlib>

#include "common/text.h"

namespace wistmoor {

std::optional<std::string> readFirstUnlockedPath(sd_bus_message* reply) {
  char** unlocked = nullptr;
  if (sd_bus_message_read_strv(reply, &unlocked) < 0) return std::nullopt;
  std::string path;
  if (unlocked && unlocked[0]) path = unlocked[0];
  if (unlocked) {
    // sd-bus hands over heap copies, so each string and the array are freed here.
    for (char** p = unlocked; *p; ++p) free(*p);
    free(unlocked);
  }
  return path;
}

std::optional<ItemSecrets> readItemSecrets(sd_bus_message* reply, std::size_t maxBytes) {
  ItemSecrets secrets;
  if (sd_bus_message_enter_container(reply, 'a', "{o(oayays)}") < 0) return std::nullopt;
  for (;;) {
    const int entered = sd_bus_message_enter_container(reply, 'e', "o(oayays)");
    if (entered < 0) return std::nullopt;
    // Zero marks the end of the array, not an error.
    if (entered == 0) break;
    const char* path = nullptr;
    const char* session = nullptr;
    const void* parameters = nullptr;
    const void* value = nullptr;
    const char* contentType = nullptr;
    size_t parametersSize = 0, valueSize = 0;
    if (sd_bus_message_read(reply, "o", &path) < 0 ||
        sd_bus_message_enter_container(reply, 'r', "oayays") < 0 ||
        sd_bus_message_read(reply, "o", &session) < 0 ||
        sd_bus_message_read_array(reply, 'y', &parameters, &parametersSize) < 0 ||
        sd_bus_message_read_array(reply, 'y', &value, &valueSize) < 0 ||
        sd_bus_message_read(reply, "s", &contentType) < 0 ||
        sd_bus_message_exit_container(reply) < 0 || sd_bus_message_exit_container(reply) < 0) {
      return std::nullopt;
    }
    ItemSecret& secret = secrets[path];
    // Measured before trimming; exactly maxBytes still passes.
    if (valueSize > maxBytes) {
      secret = {true, {}};
    } else {
      const std::string_view bytes(static_cast<const char*>(value), valueSize);
      secret = {false, std::string(trimSpace(bytes))};
    }
  }
  if (sd_bus_message_exit_container(reply) < 0) return std::nullopt;
  return secrets;
}

}  // namespace wistmoor
