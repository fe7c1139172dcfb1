// In-process notifications by name, such as "WistmoorAuthStateChanged".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wistmoor {

// Posted on the main thread after a completed sign-in and after every
// sign-out: the set of stored tokens has changed.
inline constexpr std::string_view kAuthStateChanged = "WistmoorAuthStateChanged";

class NotificationCenter {
 public:
  using Observer = std::function<void()>;

  // Returns an id for removeObserver.
  std::uint64_t addObserver(std::string name, Observer observer);
  void removeObserver(std::uint64_t id);

  // Calls the observers of the name on the calling thread, in the order they
  // were added. An observer may add or remove observers.
  void post(std::string_view name);

 private:
  struct Entry {
    std::uint64_t id;
    std::string name;
    Observer observer;
  };
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::vector<Entry> entries_;
};

}  // namespace wistmoor
