#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace wistmoor {

/// A web sign-in: shows the provider's page and hands back the redirect to
/// the application's own URL scheme.
class AuthSession {
 public:
  // Called exactly once per start: with the full callback URL, or with the
  // reason the sign-in ended without one.
  using Completion = std::function<void(Result<std::string> callbackUrl)>;
  // Asked about each callback URL before it completes the sign-in: false
  // when the URL does not belong to this sign-in (a page or program opened a
  // callback URL of its own), which then leaves the sign-in waiting for its
  // real callback. No screen takes every callback.
  using Screen = std::function<bool(const std::string& callbackUrl)>;

  virtual ~AuthSession() = default;
  virtual void start(const std::string& url, const std::string& callbackScheme, Completion completion,
                     Screen screen) = 0;
};

}  // namespace wistmoor
