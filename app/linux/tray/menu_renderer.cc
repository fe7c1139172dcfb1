/*
 * Turns menu rows into a QMenu's actions and separators, in row order. fillMenu only appends, so a
 * caller that refills a menu must empty it first; renderMenu starts from a new one. Colours are
 * resolved for the given scheme while filling, so a change of scheme needs another fill.
 */
#include "app/linux/tray/menu_renderer.h"

#include <QAction>
#include <QFontDatabase>
#include <QKeySequence>

#include "app/linux/tray/menu_symbols.h"
#include "app/linux/tray/menu_text.h"
#include "app/linux/tray/styled_menu_style.h"

namespace wistmoor {

namespace {

QKeySequence shortcutFor(const std::string& keyEquivalent) {
  if (keyEquivalent.size() != 1 || keyEquivalent[0] < 'a' || keyEquivalent[0] > 'z') return {};
  // Qt's letter keys are consecutive: "c" is Key_A + 2, giving Ctrl+C.
  return QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_A + (keyEquivalent[0] - 'a')));
}

StyledTitle styledTitleOf(const MenuRow& row, ColorScheme scheme) {
  StyledTitle title;
  for (const TextRun& run : row.styledTitle) {
    title.runs.push_back({QString::fromStdString(run.text), menuFont(run.font), systemColor(run.color, scheme)});
    // The title has a single tab stop: the first one of a run's paragraph, and a later run that
    // has stops replaces it.
    if (run.paragraph && !run.paragraph->tabStops.empty()) title.tabStop = run.paragraph->tabStops.front().location;
  }
  return title;
}

}  // namespace

QIcon symbolIconOf(const MenuSymbol& symbol, ColorScheme scheme) {
  return menuSymbolIcon(symbol.name, systemColor(symbol.paletteColor.value_or(ColorRole::Label), scheme));
}

QFont menuFont(const FontSpec& spec) {
  // Qt 6.4 cannot ask the system font for tabular figures; the fixed-width
  // system font gives digits of equal width.
  QFont font = QFontDatabase::systemFont(spec.family == FontFamily::MonospacedDigitSystem ? QFontDatabase::FixedFont
                                                                                           : QFontDatabase::GeneralFont);
  // Sizes are in the design's points, one logical pixel each.
  font.setPixelSize(qRound(spec.pointSize));
  // Any weight other than Semibold is drawn as Normal.
  font.setWeight(spec.weight == FontWeight::Semibold ? QFont::DemiBold : QFont::Normal);
  return font;
}

QMenu* renderMenu(const MenuRows& rows, ColorScheme scheme, const std::function<void(MenuAction)>& onAction) {
  auto* menu = new QMenu;
  // setStyle takes no ownership, so the shared style has to outlive the menu.
  menu->setStyle(&StyledMenuStyle::instance());
  fillMenu(*menu, rows, scheme, onAction);
  return menu;
}

void fillMenu(QMenu& menu, const MenuRows& rows, ColorScheme scheme, const std::function<void(MenuAction)>& onAction) {
  for (const MenuRow& row : rows) {
    if (row.kind == MenuRowKind::Separator) {
      menu.addSeparator();
      continue;
    }
    // Names and dates come from outside: shown as they are, whatever they hold.
    QAction* action = menu.addAction(QString());
    setRowText(action, QString::fromStdString(row.text()), QString::fromStdString(row.readableText()));
    action->setEnabled(row.enabled);
    if (row.symbol) {
      QIcon icon = symbolIconOf(*row.symbol, scheme);
      if (!icon.isNull()) action->setIcon(icon);
    }
    if (!row.styledTitle.empty()) {
      StyledTitle title = styledTitleOf(row, scheme);
      // The action itself has one font, the first run's; the runs keep their own in the styled
      // title.
      action->setFont(title.runs.front().font);
      setStyledTitle(action, title);
    }
    if (QKeySequence keys = shortcutFor(row.keyEquivalent); !keys.isEmpty()) {
      action->setShortcut(keys);
      action->setShortcutVisibleInContextMenu(true);
    }
    // Calling an empty std::function throws, so without a handler the row stays unconnected.
    if (row.action != MenuAction::None && onAction) {
      MenuAction which = row.action;
      // The handler and action are captured by copy, as a click comes after this call has returned
      // and its references may be gone. With the menu as context, the connection ends when the
      // menu is destroyed.
      QObject::connect(action, &QAction::triggered, &menu, [onAction, which] { onAction(which); });
    }
  }
}

}  // namespace wistmoor
