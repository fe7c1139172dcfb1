#include "app/linux/menu_text.h"

#include <QAction>
#include <QVariant>

namespace wistmoor {

namespace {
constexpr char kShownTextProperty[] = "wistmoorShownText";
}  // namespace

QString exportedActionText(const QString& shown) {
  QString label = shown;
  label.replace(QLatin1Char('_'), QStringLiteral("__"));
  const qsizetype ampersand = label.indexOf(QLatin1Char('&'));
  // The exporter leaves the text alone: no "&", or only one at the end.
  if (ampersand < 0 || ampersand == label.size() - 1) return label;
  // An escaped "_" before it: its first half, written "&", is the one the
  // exporter turns back into "_".
  const qsizetype underscore = label.indexOf(QStringLiteral("__"));
  if (underscore >= 0 && underscore < ampersand) {
    label[underscore] = QLatin1Char('&');
    return label;
  }
  return QLatin1Char('&') + label;
}

QString qtMenuText(const QString& shown) {
  QString text = shown;
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return text;
}

void setShownText(QAction* action, const QString& shown) {
  action->setText(exportedActionText(shown));
  action->setProperty(kShownTextProperty, shown);
}

std::optional<QString> shownText(const QAction* action) {
  const QVariant shown = action->property(kShownTextProperty);
  if (!shown.isValid()) return std::nullopt;
  return shown.toString();
}

}  // namespace wistmoor
