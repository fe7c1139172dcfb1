// The row symbols of the status menu ("circle.fill", "doc.text.fill", ...):
// the application's own monochrome shapes, drawn in one colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <string>

namespace wistmoor {

// Symbols are 16 logical pixels square, the size of a menu row's image.
inline constexpr int kMenuSymbolSize = 16;

// The named symbol drawn in the colour, at 1x and 2x, with the same pixels for
// the disabled state (header and statistics rows are disabled, and their
// colour carries meaning). A null icon when no symbol has that name. The
// same symbol and colour give the same icon, drawn once. Main thread.
QIcon menuSymbolIcon(const std::string& name, const QColor& color);

}  // namespace wistmoor
