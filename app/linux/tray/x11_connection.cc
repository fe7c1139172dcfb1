/*
 * Asks Qt's application object for its X11 interface and passes on that connection, null without
 * either.
 */
#include "app/linux/tray/x11_connection.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

namespace wistmoor {

xcb_connection_t* x11Connection() {
  if (!qGuiApp) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

}  // namespace wistmoor
