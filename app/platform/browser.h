#pragma once

#include <string>

namespace wistmoor {

/// The user's default web browser.
class Browser {
 public:
  virtual ~Browser() = default;
  // Asks the desktop to show the URL; false when no browser could take it.
  virtual bool openUrl(const std::string& url) = 0;
};

}  // namespace wistmoor
