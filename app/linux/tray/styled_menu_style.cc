#include "app/linux/tray/styled_menu_style.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionMenuItem>

#include "app/linux/tray/menu_text.h"

namespace wistmoor {

namespace {

constexpr char kStyledTitleProperty[] = "wistmoorStyledTitle";
// Room the desktop's style keeps right of a menu item's shortcut column.
constexpr int kRightMargin = 18;

// The item's action, found by its text: while the menu measures its items
// they have no place yet, and every row's text is its own. The item's text
// is the action's, followed by a tab and the shortcut when it has one.
const QAction* actionOf(const QStyleOptionMenuItem& item, const QWidget* widget) {
  const auto* menu = qobject_cast<const QMenu*>(widget);
  if (!menu || item.text.isEmpty()) return nullptr;
  for (const QAction* action : menu->actions())
    if (action->text() == item.text) return action;
  for (const QAction* action : menu->actions())
    if (!action->text().isEmpty() && item.text.startsWith(action->text() + QLatin1Char('\t'))) return action;
  return nullptr;
}

// The item as the desktop's style is to draw it: with the row's shown text
// (its indent) in place of the action's readable one, the shortcut after
// it as before; nothing when the two are the same.
std::optional<QStyleOptionMenuItem> withShownText(const QStyleOptionMenuItem& item, const QAction* action) {
  const std::optional<QString> shown = shownText(action);
  if (!shown) return std::nullopt;
  const QString text = qtMenuText(*shown);
  if (text == action->text()) return std::nullopt;
  QStyleOptionMenuItem option = item;
  option.text = text + item.text.mid(action->text().size());
  return option;
}

// The width Qt's menu gives an item's text: up to the tab, "&&" as one "&".
int menuTextWidth(const QFontMetrics& metrics, const QString& text) {
  return metrics.boundingRect(QRect(), Qt::TextSingleLine | Qt::TextShowMnemonic, text.left(text.indexOf('\t'))).width();
}

// Where the desktop's style starts an item's text: after the image column.
int textIndent(const QStyleOptionMenuItem& item) { return qMax(item.maxIconWidth, 16) + 12; }

// Splits "label\tvalue" runs into the label part and the value part.
void splitAtTab(const StyledTitle& title, QList<StyledRun>& label, QList<StyledRun>& value) {
  bool afterTab = false;
  for (StyledRun run : title.runs) {
    if (!afterTab) {
      int tab = run.text.indexOf(QLatin1Char('\t'));
      if (tab < 0) {
        label.push_back(run);
        continue;
      }
      afterTab = true;
      if (tab > 0) label.push_back({run.text.left(tab), run.font, run.color});
      run.text = run.text.mid(tab + 1);
    }
    value.push_back(run);
  }
}

int widthOf(const QList<StyledRun>& runs) {
  int width = 0;
  for (const StyledRun& run : runs) width += QFontMetrics(run.font).horizontalAdvance(run.text);
  return width;
}

void drawRuns(QPainter* painter, const QList<StyledRun>& runs, int x, const QRect& row) {
  for (const StyledRun& run : runs) {
    QFontMetrics metrics(run.font);
    int baseline = row.y() + (row.height() + metrics.ascent() - metrics.descent()) / 2;
    painter->setFont(run.font);
    painter->setPen(run.color);
    painter->drawText(QPoint(x, baseline), run.text);
    x += metrics.horizontalAdvance(run.text);
  }
}

}  // namespace

void setStyledTitle(QAction* action, const StyledTitle& title) {
  action->setProperty(kStyledTitleProperty, QVariant::fromValue(title));
}

std::optional<StyledTitle> styledTitle(const QAction* action) {
  QVariant value = action ? action->property(kStyledTitleProperty) : QVariant();
  if (!value.canConvert<StyledTitle>()) return std::nullopt;
  return value.value<StyledTitle>();
}

StyledMenuStyle& StyledMenuStyle::instance() {
  // Owned by the application, so that it goes before QApplication does.
  static StyledMenuStyle* style = [] {
    auto* s = new StyledMenuStyle;
    s->setParent(qApp);
    return s;
  }();
  return *style;
}

void StyledMenuStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                  const QWidget* widget) const {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  const QAction* action = element == CE_MenuItem && item ? actionOf(*item, widget) : nullptr;
  std::optional<StyledTitle> title = styledTitle(action);
  if (!title) {
    if (action)
      if (std::optional<QStyleOptionMenuItem> shown = withShownText(*item, action))
        return QProxyStyle::drawControl(element, &*shown, painter, widget);
    return QProxyStyle::drawControl(element, option, painter, widget);
  }

  QList<StyledRun> label, value;
  splitAtTab(*title, label, value);

  // The desktop's style draws the background, the image and the label where
  // every other row has its text; the label then gets its own colour.
  QStyleOptionMenuItem labelOption = *item;
  labelOption.text.clear();
  labelOption.reservedShortcutWidth = 0;
  QProxyStyle::drawControl(element, &labelOption, painter, widget);

  painter->save();
  int textStart = item->rect.x() + textIndent(*item);
  drawRuns(painter, label, textStart, item->rect);
  if (!value.isEmpty()) {
    int valueEnd = item->rect.right() - kRightMargin;
    if (title->tabStop) valueEnd = qMin(valueEnd, textStart + qRound(*title->tabStop));
    drawRuns(painter, value, valueEnd - widthOf(value), item->rect);
  }
  painter->restore();
}

QSize StyledMenuStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                        const QWidget* widget) const {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (type != CT_MenuItem || !item) return QProxyStyle::sizeFromContents(type, option, size, widget);
  const QAction* action = actionOf(*item, widget);
  std::optional<StyledTitle> title = styledTitle(action);
  if (!title) {
    if (action) {
      if (std::optional<QStyleOptionMenuItem> shown = withShownText(*item, action)) {
        // Qt's menu measured the action's text; the shown one is drawn.
        QSize measured = size;
        measured.rwidth() += menuTextWidth(item->fontMetrics, shown->text) - menuTextWidth(item->fontMetrics, item->text);
        return QProxyStyle::sizeFromContents(type, &*shown, measured, widget);
      }
    }
    return QProxyStyle::sizeFromContents(type, option, size, widget);
  }
  QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
  QList<StyledRun> label, value;
  splitAtTab(*title, label, value);
  int textWidth = widthOf(label) + (value.isEmpty() ? 0 : 12 + widthOf(value));
  if (title->tabStop && !value.isEmpty()) textWidth = qMax(textWidth, qRound(*title->tabStop));
  result.setWidth(qMax(result.width(), textIndent(*item) + textWidth + kRightMargin));
  return result;
}

}  // namespace wistmoor
