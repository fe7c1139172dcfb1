// Qt's own drawing of styled menu rows: a label and a value, each with its
// own font and colour, the value right-aligned at the row's tab stop. Qt
// draws one font and one colour per menu item, so the styled rows carry
// their runs on the action and this style draws them; every other item is
// drawn by the desktop's style, with the row's shown text (its indent) in
// place of the action's readable one (menu_text.h).
#pragma once

#include <QAction>
#include <QColor>
#include <QFont>
#include <QList>
#include <QProxyStyle>
#include <optional>

namespace wistmoor {

struct StyledRun {
  QString text;
  QFont font;
  QColor color;
};

struct StyledTitle {
  QList<StyledRun> runs;
  // Where text after a tab ends, in logical pixels from the title's start.
  std::optional<double> tabStop;
};

void setStyledTitle(QAction* action, const StyledTitle& title);
std::optional<StyledTitle> styledTitle(const QAction* action);

class StyledMenuStyle final : public QProxyStyle {
 public:
  // One style for all menus; it lives as long as the application.
  static StyledMenuStyle& instance();

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;

 private:
  StyledMenuStyle() = default;
};

}  // namespace wistmoor

Q_DECLARE_METATYPE(wistmoor::StyledTitle)
