// The X server connection Qt's platform uses, for the few X11 requests Qt
// has no call for (the tray selection, a flush at quit).
#pragma once

#include <xcb/xcb.h>

namespace wistmoor {

// Null off X11: under Wayland, and on platforms such as "offscreen" that may
// offer the X11 interface without a connection behind it.
xcb_connection_t* x11Connection();

}  // namespace wistmoor
