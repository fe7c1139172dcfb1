// The keyring's replies, built from the input as the bus would deliver them:
// GetSecrets answers of the right shape give every item's secret, trimmed,
// or mark it too large without copying it; answers of any other shape are
// refused, never misread. The SearchItems reader takes only its own shape.
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/secret_reply.h"
#include "common/text.h"
#include "fuzz/fuzz_check.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(std::size_t count) {
    count = std::min(count, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return out;
  }
  // Letters only: valid UTF-8, as a D-Bus string must be.
  std::string word(std::size_t count) {
    std::string out = bytes(count);
    for (char& c : out) c = static_cast<char>('a' + static_cast<std::uint8_t>(c) % 26);
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Messages are made on a bus, and only on one that has started: one end of
// a socket pair nobody answers on is enough, made once.
sd_bus* messageBus() {
  static sd_bus* bus = [] {
    sd_bus* made = nullptr;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_bus_new(&made) < 0 ||
        sd_bus_set_fd(made, fds[0], fds[0]) < 0 || sd_bus_start(made) < 0) {
      std::abort();
    }
    return made;
  }();
  return bus;
}

// The shapes a reply may take: GetSecrets' own, two near misses, and the
// SearchItems answer.
enum Shape { kSecrets, kSecretsWithoutType, kSecretsByName, kSearch, kShapes };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const Shape shape = static_cast<Shape>(input.byte() % kShapes);
  const std::size_t maxBytes = input.byte();

  sd_bus_message* m = nullptr;
  // A method call is the one kind that builds and seals without a call to
  // answer; the readers look at the body alone.
  if (sd_bus_message_new_method_call(messageBus(), &m, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "GetSecrets") < 0) {
    std::abort();
  }

  std::map<std::string, std::string> expected;  // path -> the raw secret
  std::string firstPath;
  const auto ok = [&](int result) {
    if (result < 0) std::abort();  // building is ours; only reading is under test
  };
  static const char* const kSignatures[] = {"{o(oayays)}", "{o(oayay)}", "{s(oayays)}", "o"};
  const std::string element = kSignatures[shape];
  const std::string entry = element.size() > 2 ? element.substr(1, element.size() - 2) : element;
  ok(sd_bus_message_open_container(m, 'a', element.c_str()));
  while (!input.empty()) {
    const std::string path = "/item/" + std::to_string(input.byte());
    if (shape == kSearch) {
      ok(sd_bus_message_append(m, "o", path.c_str()));
      if (firstPath.empty()) firstPath = path;
      continue;
    }
    const std::string parameters = input.bytes(input.byte() % 8);
    const std::size_t length = input.byte() | (input.byte() << 8);
    const std::string value = input.bytes(length);
    const std::string contentType = input.word(input.byte() % 16);
    ok(sd_bus_message_open_container(m, 'e', entry.c_str()));
    ok(sd_bus_message_append(m, shape == kSecretsByName ? "s" : "o", path.c_str()));
    ok(sd_bus_message_open_container(m, 'r', shape == kSecretsWithoutType ? "oayay" : "oayays"));
    ok(sd_bus_message_append(m, "o", "/session/1"));
    ok(sd_bus_message_append_array(m, 'y', parameters.data(), parameters.size()));
    ok(sd_bus_message_append_array(m, 'y', value.data(), value.size()));
    if (shape != kSecretsWithoutType) ok(sd_bus_message_append(m, "s", contentType.c_str()));
    ok(sd_bus_message_close_container(m));
    ok(sd_bus_message_close_container(m));
    expected[path] = value;
  }
  ok(sd_bus_message_close_container(m));
  if (shape == kSearch) ok(sd_bus_message_append(m, "as", 0));  // the locked items: none
  ok(sd_bus_message_seal(m, 1, 0));

  const auto secrets = wistmoor::readItemSecrets(m, maxBytes);
  if (shape == kSecrets) {
    FUZZ_CHECK(secrets);
    FUZZ_CHECK(secrets->size() == expected.size());
    for (const auto& [path, raw] : expected) {
      const auto found = secrets->find(path);
      FUZZ_CHECK(found != secrets->end());
      FUZZ_CHECK(found->second.tooLarge == (raw.size() > maxBytes));
      FUZZ_CHECK(found->second.value == (raw.size() > maxBytes ? "" : std::string(wistmoor::trimSpace(raw))));
    }
  } else {
    FUZZ_CHECK(!secrets);
  }

  ok(sd_bus_message_rewind(m, 1));
  const auto path = wistmoor::readFirstUnlockedPath(m);
  if (shape == kSearch) {
    FUZZ_CHECK(path && *path == firstPath);
  } else {
    FUZZ_CHECK(!path);
  }
  sd_bus_message_unref(m);
  return 0;
}
