// Icons that hosts are told by theme name. A status-item host or a menu it
// draws looks a name up in the icon themes of the session, so a name goes
// only with an icon installed where every program searches; otherwise the
// host might draw nothing at all.
#pragma once

#include <QString>

#include "app/platform/menu_row.h"

namespace wistmoor {

// An icon as found in an installed theme: its name, the base folder of the
// icon themes that holds it ("/usr/share/icons", say) and its file. All
// empty when no such folder holds it.
struct ThemedIcon {
  QString name;
  QString themePath;
  QString file;

  bool found() const { return !name.isEmpty(); }
};

// Looks the icon up in the hicolor theme of the icon folders of the XDG data
// directories (the package installs there), in the theme's folder for the
// context ("apps", "status").
ThemedIcon installedIcon(const QString& name, const QString& context);

// The theme name of a row symbol. One drawn in a text colour is a symbolic
// icon ("doc.text.fill" is "wistmoor-doc-text-fill-symbolic"), which hosts
// draw in the colour of their menu's text, light or dark; one in a colour of
// its own is named by that colour ("circle.fill" in system red is
// "wistmoor-circle-fill-red") and drawn as it is.
QString symbolThemeName(const MenuSymbol& symbol);

// The theme context row symbols are installed in.
inline constexpr char kSymbolContext[] = "status";

}  // namespace wistmoor
