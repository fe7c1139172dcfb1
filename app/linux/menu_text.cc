/*
 * Keeps a text twice on a QAction: escaped for drawing, and unchanged in a dynamic property.
 */
#include "app/linux/menu_text.h"

#include <QAction>
#include <QVariant>

namespace wistmoor {

namespace {
constexpr char kShownTextProperty[] = "wistmoorShownText";
}  // namespace

QString qtMenuText(const QString& shown) {
  QString text = shown;
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return text;
}

void setShownText(QAction* action, const QString& shown) {
  action->setText(qtMenuText(shown));
  action->setProperty(kShownTextProperty, shown);
}

std::optional<QString> shownText(const QAction* action) {
  const QVariant shown = action->property(kShownTextProperty);
  // An unset property reads as invalid; an empty text that was set is still valid and comes back
  // empty.
  if (!shown.isValid()) return std::nullopt;
  return shown.toString();
}

}  // namespace wistmoor
