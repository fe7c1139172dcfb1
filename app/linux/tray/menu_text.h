// A row's text in Qt's own menu. The action's text is the row's text as
// read (MenuRow::readableText): Qt's accessibility hands it to screen
// readers as the row's name, so they read "專題文章 12 篇", not indenting
// spaces and a tab. The text as shown, with its indent and tab, is kept
// beside it, and the menu's style draws that (styled_menu_style.h). Names
// and dates come from outside and may hold "&", which Qt takes as an
// access-key marker: the action's text has it doubled.
#pragma once

#include <QString>
#include <optional>

class QAction;

namespace wistmoor {

// The text for Qt's own drawing, which takes "&&" as one "&".
QString qtMenuText(const QString& text);

// Sets the action's text to the readable one, and keeps the shown one
// beside it.
void setRowText(QAction* action, const QString& shown, const QString& readable);
// The exact text shown for an action set by setRowText; nothing for any
// other.
std::optional<QString> shownText(const QAction* action);

}  // namespace wistmoor
