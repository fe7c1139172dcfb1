/*
 * Keeps observers in one list in the order they were added; a post copies the matching callbacks
 * under the mutex and runs the copies after releasing it.
 */
#include "app/core/shared/notification_center.h"

#include <algorithm>

namespace wistmoor {

std::uint64_t NotificationCenter::addObserver(std::string name, Observer observer) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  entries_.push_back({id, std::move(name), std::move(observer)});
  return id;
}

void NotificationCenter::removeObserver(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void NotificationCenter::post(std::string_view name) {
  // An observer removed after this copy is made still runs for this post.
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.name == name) observers.push_back(e.observer);
  }
  // Called outside the lock so that an observer may change the list.
  for (const Observer& observer : observers) observer();
}

}  // namespace wistmoor
