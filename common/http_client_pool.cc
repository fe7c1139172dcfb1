/*
 * Lends idle clients last in, first out, and builds a new one outside the lock when none is idle.
 */
#include "common/http_client_pool.h"

namespace wistmoor {

HttpClientPool::Lease HttpClientPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto client = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(client));
    }
  }
  return Lease(*this, std::make_unique<HttpClient>());
}

void HttpClientPool::giveBack(std::unique_ptr<HttpClient> client) {
  std::lock_guard lock(mutex_);
  // With four already idle, a fifth is not kept: it is destroyed, closing its connection.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(client));
}

}  // namespace wistmoor
