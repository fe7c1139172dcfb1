/*
 * The queue and the reading flag are touched on the main thread alone, so they need no lock; the
 * background step only reads the keychain and posts the result back.
 */
#include "app/core/credentials/access_token_reader.h"

#include <utility>

namespace wistmoor {

std::shared_ptr<AccessTokenReader> AccessTokenReader::create(const KeychainHelper& keychain, EventLoop& loop) {
  return std::shared_ptr<AccessTokenReader>(new AccessTokenReader(keychain, loop));
}

void AccessTokenReader::read(Answer answer) {
  waiting_.push_back(std::move(answer));
  if (!reading_) startRead();
}

void AccessTokenReader::startRead() {
  reading_ = true;
  // Keeps the reader alive until the answers have run, even if its owner lets go.
  auto self = shared_from_this();
  // Empties the queue into this batch: with A and B taken here, a C that arrives during the read
  // waits for the second one.
  auto answers = std::make_shared<std::vector<Answer>>(std::exchange(waiting_, {}));
  loop_.runInBackground([self, answers] {
    auto token = std::make_shared<Result<std::optional<std::string>>>(
        self->keychain_.read(KeychainHelper::kAccessTokenKey));
    self->loop_.postToMain([self, answers, token] {
      for (const Answer& answer : *answers) answer(*token);
      // Answers may have asked again; those wait for a read of their own.
      self->reading_ = false;
      // The flag stays set while the answers run, so a nested read() only queues and is picked up
      // here.
      if (!self->waiting_.empty()) self->startRead();
    });
  });
}

}  // namespace wistmoor
