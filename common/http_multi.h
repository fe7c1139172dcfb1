// Many HTTP exchanges at once on one libcurl multi handle, moved on by the
// caller's event loop: no threads, no locks. Connections are kept between
// exchanges and shared: transfers to a server that speaks HTTP/2 go over
// one connection together, an HTTP/1.1 server gets a small pool of
// kept-alive ones. Each exchange follows the rules of HttpClient::stream().
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/http_client.h"
#include "common/http_transfer.h"

namespace wistmoor {

class HttpMulti {
 public:
  using Id = std::uint64_t;
  using Done = std::function<void(HttpTransfer::Outcome outcome)>;

  HttpMulti();
  ~HttpMulti();
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Starts the exchange. The handlers run as the reply arrives and `done`
  // once at its end, all from within run(), never from within start().
  // The request's body must outlive the exchange.
  Id start(const HttpRequest& request, HttpClient::HeadHandler onHead, HttpClient::ChunkHandler onChunk,
           Done done);

  // Ends the exchange at once; its `done` does not run. Not from within
  // one of the exchange's own handlers. An id that has ended is ignored.
  void cancel(Id id);

  // Waits until a transfer can move, one of `extra` is ready (its revents
  // say which) or `timeoutMs` has passed; then moves every transfer as far
  // as it can go without waiting, and runs the `done` of those that ended.
  void run(std::span<curl_waitfd> extra, int timeoutMs);

 private:
  struct Entry {
    CURL* easy = nullptr;
    std::unique_ptr<HttpTransfer> transfer;
    Done done;
    bool added = false;  // on the multi handle
  };
  void remove(Entry& entry);
  CURL* takeHandle();

  // Handles of ended exchanges, kept for the next: each holds its receive
  // buffer, which a new handle would allocate and fault in again.
  static constexpr std::size_t kSpareHandles = 16;
  std::vector<CURL*> spareHandles_;

  CURLM* multi_ = nullptr;
  Id nextId_ = 1;
  std::map<Id, Entry> transfers_;
  // Exchanges that could not begin: they end at the next run().
  std::vector<Id> refused_;
};

}  // namespace wistmoor
