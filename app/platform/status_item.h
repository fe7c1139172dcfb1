// The application's one visible piece: an icon in the desktop's tray (the
// panel's status area) with a drop-down menu, and the request to quit.
#pragma once

#include <functional>
#include <string>

#include "app/platform/menu_row.h"

namespace wistmoor {

class StatusItem {
 public:
  // Receives the action of a clicked row, on the main thread.
  using ActionHandler = std::function<void(MenuAction)>;

  virtual ~StatusItem() = default;

  // Shows the named monochrome icon of the application's own theme
  // ("StatusBarIcon"); false when it cannot be found (the item then has no
  // image, and the menu still works).
  virtual bool setIcon(const std::string& name) = 0;
  // Attaches the menu once; every clicked row with an action reaches the
  // handler.
  virtual void attachMenu(ActionHandler handler) = 0;
  // Replaces the whole menu with these rows. Main thread.
  virtual void showMenu(const MenuRows& rows) = 0;
  // Asks the application to end; returns at once, the loop ends afterwards.
  virtual void terminate() = 0;
};

}  // namespace wistmoor
