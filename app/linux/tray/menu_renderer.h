// Draws the status menu's rows as a Qt menu: the menu of an XEmbed icon, and
// on X11 the one a click opens where the host leaves the menu to the
// application. Qt shows fonts, colours and the tab stop as well; hosts that
// draw the menu themselves get the rows over DBusMenu (dbus_menu_exporter.h).
#pragma once

#include <QMenu>
#include <functional>

#include "app/platform/menu_row.h"
#include "app/linux/tray/system_colors.h"

namespace wistmoor {

// Appends the rows to the menu; clicked rows with an action call onAction.
// Styled rows keep their runs for Qt's own drawing.
void fillMenu(QMenu& menu, const MenuRows& rows, ColorScheme scheme, const std::function<void(MenuAction)>& onAction);

// A new menu in the status menu's style, without parent, owned by the
// caller, holding the rows.
QMenu* renderMenu(const MenuRows& rows, ColorScheme scheme, const std::function<void(MenuAction)>& onAction);

QFont menuFont(const FontSpec& spec);

// A row's symbol in its palette colour (the row's text colour when it has
// none) for the scheme; null when there is no such symbol.
QIcon symbolIconOf(const MenuSymbol& symbol, ColorScheme scheme);

}  // namespace wistmoor
