/*
 * Runs many exchanges on one libcurl multi handle, tying each to its map entry by an id stored on
 * its easy handle. Starting an exchange only queues it; its traffic, redirect hops and completion
 * all happen in the run loop. Ended exchanges leave the map before their handlers are called, and
 * their easy handles are parked for reuse.
 */
#include "common/http_multi.h"

#include <utility>

namespace wistmoor {

HttpMulti::HttpMulti() {
  initHttp();
  multi_ = curl_multi_init();
  // HTTP/2: every transfer to the server on its one connection.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // HTTP/1.1: connections kept for the next transfers when they are done.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 16L);
}

HttpMulti::~HttpMulti() {
  // Removal parks up to 16 handles in the spare list, so that list is emptied only after this
  // loop, and the multi handle goes last, once no easy handle is on it.
  for (auto& [id, entry] : transfers_) remove(entry);
  transfers_.clear();
  for (CURL* easy : spareHandles_) curl_easy_cleanup(easy);
  if (multi_) curl_multi_cleanup(multi_);
}

void HttpMulti::remove(Entry& entry) {
  if (entry.added) curl_multi_remove_handle(multi_, entry.easy);
  entry.added = false;
  entry.transfer.reset();  // before the handle it works on goes
  if (entry.easy && spareHandles_.size() < kSpareHandles) {
    spareHandles_.push_back(entry.easy);
  } else if (entry.easy) {
    curl_easy_cleanup(entry.easy);
  }
  entry.easy = nullptr;
}

CURL* HttpMulti::takeHandle() {
  if (spareHandles_.empty()) {
    CURL* easy = curl_easy_init();
    // Done only for a new handle; a spare one still has these settings from its first use.
    if (easy) HttpTransfer::configureHandle(easy);
    return easy;
  }
  CURL* easy = spareHandles_.back();
  spareHandles_.pop_back();
  return easy;
}

HttpMulti::Id HttpMulti::start(const HttpRequest& request, HttpClient::HeadHandler onHead,
                               HttpClient::ChunkHandler onChunk, Done done) {
  const Id id = nextId_++;
  Entry& entry = transfers_[id];
  entry.easy = takeHandle();
  if (entry.easy) {
    curl_easy_setopt(entry.easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
  }
  entry.transfer = std::make_unique<HttpTransfer>(entry.easy, request, std::move(onHead), std::move(onChunk));
  entry.done = std::move(done);
  // The order matters: begin() puts the URL, headers and callbacks on the handle before it is
  // added. A begin() that returns an error leaves it in the outcome for the next run() to report.
  if (multi_ && !entry.transfer->begin() && curl_multi_add_handle(multi_, entry.easy) == CURLM_OK) {
    entry.added = true;
  } else {
    refused_.push_back(id);
  }
  return id;
}

void HttpMulti::cancel(Id id) {
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  // An id still listed as refused may stay there, since finish() skips ids that are no longer in
  // the map.
  remove(found->second);
  transfers_.erase(found);
}

void HttpMulti::run(std::span<curl_waitfd> extra, int timeoutMs) {
  if (multi_) {
    // With nothing refused waiting to be told, there is time to wait.
    curl_multi_poll(multi_, extra.data(), static_cast<unsigned>(extra.size()), refused_.empty() ? timeoutMs : 0,
                    nullptr);
    int running = 0;
    curl_multi_perform(multi_, &running);
  }

  // Every exchange that ended is taken off first; the `done` handlers run
  // afterwards, so that they may start or cancel exchanges freely.
  std::vector<std::pair<Done, HttpTransfer::Outcome>> ended;
  const auto finish = [&](Id id) {
    const auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    Entry& entry = found->second;
    // Copied out first, because remove() destroys the transfer that holds it.
    HttpTransfer::Outcome outcome = entry.transfer->outcome();
    Done done = std::move(entry.done);
    remove(entry);
    transfers_.erase(found);
    ended.emplace_back(std::move(done), std::move(outcome));
  };
  for (const Id id : std::exchange(refused_, {})) finish(id);

  int left = 0;
  while (CURLMsg* message = multi_ ? curl_multi_info_read(multi_, &left) : nullptr) {
    if (message->msg != CURLMSG_DONE) continue;
    void* privateData = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
    const Id id = static_cast<Id>(reinterpret_cast<std::uintptr_t>(privateData));
    // Read before the handle is removed below, which invalidates the message.
    const CURLcode rc = message->data.result;
    const auto found = transfers_.find(id);
    if (found == transfers_.end()) continue;
    Entry& entry = found->second;
    // A finished handle runs again only after being removed and added anew, so a redirect's next
    // hop starts moving at the next run().
    curl_multi_remove_handle(multi_, entry.easy);
    entry.added = false;
    if (entry.transfer->hopEnded(rc) && curl_multi_add_handle(multi_, entry.easy) == CURLM_OK) {
      entry.added = true;  // a redirect: the next hop
      continue;
    }
    finish(id);
  }
  for (auto& [done, outcome] : ended) {
    if (done) done(std::move(outcome));
  }
}

}  // namespace wistmoor
