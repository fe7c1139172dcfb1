// A row's text, shown exactly in both menus that draw it. Names and dates
// come from outside and may hold the characters that menus take as access
// key markers: "&" for Qt's own menu, "_" for the DBusMenu labels panels
// draw ("__" shows one "_", a lone "_" marks the next character as the key).
//
// Qt 6.4's DBusMenu exporter sends an action's text as it is, except that
// the first "&" not at the end becomes "_"; every other "&" and every "_"
// passes unchanged. So the action carries a text made for the exporter, and
// Qt's own menu draws the row from the exact text kept beside it.
#pragma once

#include <QString>
#include <optional>

class QAction;

namespace wistmoor {

// The action text from which the exporter makes a label that panels show as
// `shown`. When `shown` holds an "&" that no "_" precedes, the exporter's
// conversion needs a "&" of its own: the row's first character becomes its
// access key (a disabled row's, which no key reaches), shown underlined at
// most, while the access keys are shown.
QString exportedActionText(const QString& shown);

// The text for Qt's own drawing, which takes "&&" as one "&".
QString qtMenuText(const QString& shown);

// Sets both on the action.
void setShownText(QAction* action, const QString& shown);
// The exact text of an action set by setShownText; nothing for any other.
std::optional<QString> shownText(const QAction* action);

}  // namespace wistmoor
