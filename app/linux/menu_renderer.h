// Draws the status menu's rows as a Qt menu. The same menu serves both ways
// it reaches the user: exported to the panel over DBusMenu (labels, enabled
// flags, separators, shortcuts and icons) and drawn by Qt itself when the
// icon is clicked (where fonts, colours and the tab stop show as well).
#pragma once

#include <QMenu>
#include <functional>

#include "app/platform/menu_row.h"
#include "app/linux/system_colors.h"

namespace wistmoor {

// Appends the rows to the menu; clicked rows with an action call onAction.
// Styled rows keep their runs for Qt's own drawing.
void fillMenu(QMenu& menu, const MenuRows& rows, ColorScheme scheme, const std::function<void(MenuAction)>& onAction);

// A new menu in the status menu's style, without parent, owned by the
// caller, holding the rows.
QMenu* renderMenu(const MenuRows& rows, ColorScheme scheme, const std::function<void(MenuAction)>& onAction);

QFont menuFont(const FontSpec& spec);

}  // namespace wistmoor
