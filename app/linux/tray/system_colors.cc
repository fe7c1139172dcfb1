/*
 * Turns a semantic colour role into a concrete colour for a light or a dark background.
 * colorSchemeOf judges a palette's window colour, and systemColor uses the resulting scheme to
 * choose between two tables that cover the same roles. Nothing is kept between calls, so a caller
 * has to ask again after the palette changes.
 */
#include "app/linux/tray/system_colors.h"

namespace wistmoor {

namespace {

// The semantic colours of the desktop the menu's design comes from, where
// the text colours are black or white at partial opacity.
QColor lightVariant(ColorRole role) {
  switch (role) {
    case ColorRole::Label: return QColor(0, 0, 0, 217);
    case ColorRole::SecondaryLabel: return QColor(0, 0, 0, 128);
    case ColorRole::SystemRed: return QColor(255, 59, 48);
    case ColorRole::SystemYellow: return QColor(255, 204, 0);
    case ColorRole::SystemGreen: return QColor(40, 205, 65);
    case ColorRole::SystemOrange: return QColor(255, 149, 0);
    case ColorRole::SystemBlue: return QColor(0, 122, 255);
    case ColorRole::SystemPurple: return QColor(175, 82, 222);
  }
  // Reached only by a value outside the enum; with no default label, compilers can warn when a new
  // role is missing above.
  return QColor(0, 0, 0);
}

QColor darkVariant(ColorRole role) {
  switch (role) {
    case ColorRole::Label: return QColor(255, 255, 255, 217);
    case ColorRole::SecondaryLabel: return QColor(255, 255, 255, 140);
    case ColorRole::SystemRed: return QColor(255, 69, 58);
    case ColorRole::SystemYellow: return QColor(255, 214, 10);
    case ColorRole::SystemGreen: return QColor(50, 215, 75);
    case ColorRole::SystemOrange: return QColor(255, 159, 10);
    case ColorRole::SystemBlue: return QColor(10, 132, 255);
    case ColorRole::SystemPurple: return QColor(191, 90, 242);
  }
  return QColor(255, 255, 255);
}

}  // namespace

QColor systemColor(ColorRole role, ColorScheme scheme) {
  return scheme == ColorScheme::Dark ? darkVariant(role) : lightVariant(role);
}

ColorScheme colorSchemeOf(const QPalette& palette) {
  // Lightness runs from 0 to 255: a window of RGB 48, 48, 48 gives 48 and is Dark, while 128 is
  // already Light.
  return palette.color(QPalette::Window).lightness() < 128 ? ColorScheme::Dark : ColorScheme::Light;
}

}  // namespace wistmoor
