#include "app/linux/tray/theme_icons.h"

#include <QFileInfo>
#include <QIcon>

namespace wistmoor {

ThemedIcon installedIcon(const QString& name, const QString& context) {
  for (const QString& dir : QIcon::themeSearchPaths()) {
    // Qt's own resource folder is invisible to other programs.
    if (dir.startsWith(QLatin1Char(':'))) continue;
    QString file = dir + "/hicolor/scalable/" + context + "/" + name + ".svg";
    if (QFileInfo::exists(file)) return {name, dir, file};
  }
  return {};
}

namespace {

// The name's suffix for a symbol drawn in that colour: "symbolic" for the
// text colours, which hosts fill in themselves.
QString colourSuffix(std::optional<ColorRole> colour) {
  switch (colour.value_or(ColorRole::Label)) {
    case ColorRole::Label:
    case ColorRole::SecondaryLabel: return "symbolic";
    case ColorRole::SystemRed: return "red";
    case ColorRole::SystemYellow: return "yellow";
    case ColorRole::SystemGreen: return "green";
    case ColorRole::SystemOrange: return "orange";
    case ColorRole::SystemBlue: return "blue";
    case ColorRole::SystemPurple: return "purple";
  }
  return "symbolic";
}

}  // namespace

QString symbolThemeName(const MenuSymbol& symbol) {
  QString name = QString::fromStdString(symbol.name);
  name.replace(QLatin1Char('.'), QLatin1Char('-'));
  return "wistmoor-" + name + "-" + colourSuffix(symbol.paletteColor);
}

}  // namespace wistmoor
