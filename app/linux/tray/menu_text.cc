/*
 * Keeps two texts on one QAction: the readable one, escaped, as its text, and the shown one,
 * unescaped, in a dynamic property.
 */
#include "app/linux/tray/menu_text.h"

#include <QAction>
#include <QVariant>

namespace wistmoor {

namespace {
constexpr char kShownTextProperty[] = "wistmoorShownText";
}  // namespace

QString qtMenuText(const QString& text) {
  QString escaped = text;
  escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return escaped;
}

void setRowText(QAction* action, const QString& shown, const QString& readable) {
  action->setText(qtMenuText(readable));
  action->setProperty(kShownTextProperty, shown);
}

std::optional<QString> shownText(const QAction* action) {
  const QVariant shown = action ? action->property(kShownTextProperty) : QVariant();
  // A null action or an unset property gives an invalid QVariant; an empty shown text is still
  // valid and is returned.
  if (!shown.isValid()) return std::nullopt;
  return shown.toString();
}

}  // namespace wistmoor
