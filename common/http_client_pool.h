// HttpClients kept between requests, so that a request made from whichever
// background thread reuses a connection an earlier one left open (no new
// TCP and TLS handshake for every check). A client is lent to one thread at
// a time and comes back when its lease ends; the pool must outlive its
// leases. Destroying it closes the connections it kept.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/http_client.h"

namespace wistmoor {

class HttpClientPool {
 public:
  class Lease {
   public:
    Lease(HttpClientPool& pool, std::unique_ptr<HttpClient> client) : pool_(&pool), client_(std::move(client)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (client_) pool_->giveBack(std::move(client_));
    }
    HttpClient& operator*() const { return *client_; }
    HttpClient* operator->() const { return client_.get(); }

   private:
    HttpClientPool* pool_;
    std::unique_ptr<HttpClient> client_;
  };

  HttpClientPool() = default;
  HttpClientPool(const HttpClientPool&) = delete;
  HttpClientPool& operator=(const HttpClientPool&) = delete;

  // An idle client, or a new one when all are lent out.
  Lease take();

 private:
  void giveBack(std::unique_ptr<HttpClient> client);

  // More than one owner uses at once (a check beside a statistics fetch).
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<HttpClient>> idle_;
};

}  // namespace wistmoor
