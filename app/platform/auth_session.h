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

  virtual ~AuthSession() = default;
  virtual void start(const std::string& url, const std::string& callbackScheme,
                     Completion completion) = 0;
};

}  // namespace wistmoor
