/*
 * Finds scalable icons in the hicolor folders of Qt's theme search paths, and builds the theme
 * name a symbol is looked up by.
 */
#include "app/linux/theme_icons.h"

#include <QFileInfo>
#include <QIcon>

namespace wistmoor {

ThemedIcon installedIcon(const QString& name, const QString& context) {
  for (const QString& dir : QIcon::themeSearchPaths()) {
    // Qt's own resource folder is invisible to other programs.
    if (dir.startsWith(QLatin1Char(':'))) continue;
    QString file = dir + "/hicolor/scalable/" + context + "/" + name + ".svg";
    // The first directory in search order wins.
    if (QFileInfo::exists(file)) return {name, dir, file};
  }
  return {};
}

QString symbolThemeName(const std::string& symbol) {
  QString name = QString::fromStdString(symbol);
  // "a.b" becomes "wistmoor-a-b-symbolic".
  name.replace(QLatin1Char('.'), QLatin1Char('-'));
  return "wistmoor-" + name + "-symbolic";
}

}  // namespace wistmoor
