// A row's text, shown exactly in Qt's own menu. Names and dates come from
// outside and may hold "&", which Qt takes as an access-key marker: the
// action's text has it doubled, and the exact text is kept beside it.
#pragma once

#include <QString>
#include <optional>

class QAction;

namespace wistmoor {

// The text for Qt's own drawing, which takes "&&" as one "&".
QString qtMenuText(const QString& shown);

// Sets the action's text, and keeps the exact one beside it.
void setShownText(QAction* action, const QString& shown);
// The exact text of an action set by setShownText; nothing for any other.
std::optional<QString> shownText(const QAction* action);

}  // namespace wistmoor
