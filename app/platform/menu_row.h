// The status menu as plain data: what every row shows and does, down to its
// fonts, colours and tab stop. The controller builds the whole list on every
// rebuild; a thin desktop layer draws it and reports clicked actions back.
// Styling a panel's menu cannot show still lives here, where tests see it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wistmoor {

enum class MenuRowKind {
  Plain,          // a plain text title, disabled
  Action,         // enabled, with an action and maybe a key equivalent
  Separator,
  SectionHeader,  // a styled title, disabled
  Statistic,      // a symbol and a styled label + value title, disabled
};

// The desktop's semantic colours; the renderer picks the light or dark
// variant that suits the menu's background.
enum class ColorRole {
  Label,
  SecondaryLabel,
  SystemRed,
  SystemYellow,
  SystemGreen,
  SystemOrange,
  SystemBlue,
  SystemPurple,
};

enum class FontFamily {
  System,
  MonospacedDigitSystem,  // digits of equal width, for aligned figures
};

enum class FontWeight { Regular, Semibold };

// The operations a row can trigger; the controller is the target of all.
enum class MenuAction { None, Login, Logout, Reconnect, Quit };

struct FontSpec {
  FontFamily family = FontFamily::System;
  double pointSize = 13;
  FontWeight weight = FontWeight::Regular;

  bool operator==(const FontSpec&) const = default;
};

// A named symbol image ("circle.fill", "doc.text.fill", ...), drawn either
// with a palette of one colour or at a point size and weight.
struct MenuSymbol {
  std::string name;
  std::optional<ColorRole> paletteColor;
  std::optional<FontSpec> configuration;

  bool operator==(const MenuSymbol&) const = default;
};

struct TabStop {
  enum class Alignment { Left, Right };
  Alignment alignment = Alignment::Right;
  double location = 0;  // points from the start of the title

  bool operator==(const TabStop&) const = default;
};

struct ParagraphStyle {
  std::vector<TabStop> tabStops;
  double defaultTabInterval = 0;

  bool operator==(const ParagraphStyle&) const = default;
};

// One run of a styled title: the text and how it is drawn.
struct TextRun {
  std::string text;
  FontSpec font;
  ColorRole color = ColorRole::Label;
  std::optional<ParagraphStyle> paragraph;

  bool operator==(const TextRun&) const = default;
};

struct MenuRow {
  MenuRowKind kind = MenuRowKind::Plain;
  // The plain title; empty for styled rows, whose text is in styledTitle.
  std::string title;
  std::vector<TextRun> styledTitle;
  bool enabled = false;
  std::optional<MenuSymbol> symbol;
  MenuAction action = MenuAction::None;
  // A lower-case letter, pressed with the desktop's command modifier (Ctrl).
  std::string keyEquivalent;
  // Rows with an action send it to the controller.
  bool targetsController = false;
  // The row tells the sign-in state (the header, the sign-in and server
  // rows, or the sign-in row while signed out): the tray item's tool tip
  // repeats these rows.
  bool tellsState = false;

  // The whole text as shown: the plain title, or the runs joined.
  std::string text() const;
  // The text as read rather than laid out, for screen readers and tool
  // tips: without the spaces that indent it, and with the tab that puts a
  // value in its column read as one space ("專題文章 12 篇").
  std::string readableText() const;

  bool operator==(const MenuRow&) const = default;
};

using MenuRows = std::vector<MenuRow>;

}  // namespace wistmoor
