// The desktop's named colours for menu rows, in a light and a dark variant:
// the variant follows the menu's background so that symbols and values keep
// their contrast in both schemes.
#pragma once

#include <QColor>
#include <QPalette>

#include "app/platform/menu_row.h"

namespace wistmoor {

enum class ColorScheme { Light, Dark };

QColor systemColor(ColorRole role, ColorScheme scheme);

// Dark when the palette's window background is dark.
ColorScheme colorSchemeOf(const QPalette& palette);

}  // namespace wistmoor
