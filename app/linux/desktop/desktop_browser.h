#pragma once

#include "app/platform/browser.h"

namespace wistmoor {

/// The user's default browser, through the desktop's URL handler (xdg-open).
class DesktopBrowser final : public Browser {
 public:
  // Main thread.
  bool openUrl(const std::string& url) override;
};

}  // namespace wistmoor
