/*
 * Checks the status menu as plain data: buildStatusMenu turns a StatusMenuState into a list of
 * rows, and the tests compare that list with rows built by hand here. Small helpers each make one
 * kind of row, and signedIn() puts them together in the order of the signed-in menu. The later
 * tests read the built rows back as text, through readableText() and toolTipText(), and check
 * which rows can be clicked. No controller, server or event loop takes part.
 */
#include "app/core/status/status_menu.h"

#include <gtest/gtest.h>

namespace wistmoor {
namespace {

// Expected rows, written out from what the menu must show.
MenuRow header(const std::string& title, const char* symbol, ColorRole color) {
  MenuRow row;
  row.title = title;
  // The colour is set and the font left empty here; stat() does the reverse, as its colour sits on
  // the value text instead.
  row.symbol = MenuSymbol{symbol, color, std::nullopt};
  row.tellsState = true;
  return row;
}
MenuRow plain(const std::string& title) {
  MenuRow row;
  row.title = title;
  return row;
}
// A row the tool tip repeats.
MenuRow tellingState(MenuRow row) {
  row.tellsState = true;
  return row;
}
MenuRow separator() {
  MenuRow row;
  row.kind = MenuRowKind::Separator;
  return row;
}
// Enabled and targetsController go together with a real action; the last test holds every built
// row to that rule.
MenuRow action(const std::string& title, MenuAction action, const std::string& key = "") {
  MenuRow row;
  row.kind = MenuRowKind::Action;
  row.title = title;
  row.enabled = true;
  row.action = action;
  row.keyEquivalent = key;
  row.targetsController = true;
  return row;
}
MenuRow section(const std::string& text) {
  MenuRow row;
  row.kind = MenuRowKind::SectionHeader;
  // The text goes into styledTitle and title keeps its default, so a row that carried the same
  // words in title would not compare equal.
  row.styledTitle = {{text, {FontFamily::System, 11, FontWeight::Semibold}, ColorRole::SecondaryLabel, {}}};
  return row;
}
MenuRow stat(const char* symbol, const std::string& label, const std::string& value, ColorRole color) {
  // Both runs share one paragraph style. The tab that opens the value run moves it to the
  // right-aligned stop at 220, so values line up whatever the label's length.
  const ParagraphStyle tab{{{TabStop::Alignment::Right, 220}}, 220};
  MenuRow row;
  row.kind = MenuRowKind::Statistic;
  row.symbol = MenuSymbol{symbol, std::nullopt, FontSpec{FontFamily::System, 12, FontWeight::Regular}};
  row.styledTitle = {{label, {FontFamily::System, 13, FontWeight::Regular}, ColorRole::Label, tab},
                     {"\t" + value, {FontFamily::MonospacedDigitSystem, 13, FontWeight::Semibold}, color, tab}};
  return row;
}

MenuRows loading() { return {section("  Wistmoor知識庫"), plain("    載入中…")}; }

// The dashboard is passed in because it varies independently of the sign-in state: either the
// loading rows or a heading with four figures. Only the header, state and server rows are marked
// for the tool tip.
MenuRows signedIn(MenuRow top, const MenuRows& dashboard, const char* state, const char* server, bool reconnect) {
  MenuRows rows{std::move(top), separator()};
  rows.insert(rows.end(), dashboard.begin(), dashboard.end());
  rows.insert(rows.end(), {separator(), tellingState(plain(state)), tellingState(plain(server)), separator()});
  // Reconnect comes before sign-out and is left out entirely, not disabled, when there is nothing
  // to reconnect.
  if (reconnect) rows.push_back(action("重新連線", MenuAction::Reconnect, "r"));
  rows.insert(rows.end(), {action("登出", MenuAction::Logout), separator(), action("結束", MenuAction::Quit, "q")});
  return rows;
}

// The leading true means signed in, so signed-out states are written out in full by the tests.
StatusMenuState in(bool expired, std::optional<std::string> name, std::optional<bool> reachable,
                   std::optional<KnowledgeStats> stats = std::nullopt) {
  return {true, expired, std::move(name), reachable, std::move(stats)};
}

TEST(StatusMenu, SignedOutWithTheLoadingRow) {
  MenuRows expected{header("Wistmoor", "circle.fill", ColorRole::SystemRed), separator()};
  for (auto& row : loading()) expected.push_back(row);
  expected.insert(expected.end(), {separator(), tellingState(action("登入 Zornik 帳號…", MenuAction::Login)), separator(),
                                   action("結束", MenuAction::Quit, "q")});
  // A default state is the signed-out one without figures, hence the loading row.
  EXPECT_EQ(buildStatusMenu({}), expected);
  // Reachability and expiry do not show while signed out.
  EXPECT_EQ(buildStatusMenu({false, true, "x", false, std::nullopt}), expected);
}

TEST(StatusMenu, SignedInStatesPickHeaderStatusAndReconnect) {
  const std::string me = "Wistmoor — me@example.com";
  struct Case {
    const char* name;
    StatusMenuState state;
    MenuRows expected;
  };
  // Expiry outranks reachability for the header colour, the state row and reconnect, but the
  // server row still reports reachability alone: expired with reachable true gives a yellow header
  // beside "連線正常". A missing name falls back to "已登入", while an empty one is shown as it is.
  const Case cases[] = {
      {"no health result yet", in(false, "me@example.com", std::nullopt),
       signedIn(header(me, "circle", ColorRole::SecondaryLabel), loading(), "  已登入", "  MCP Server 檢查中...",
                false)},
      {"reachable", in(false, "me@example.com", true),
       signedIn(header(me, "circle.fill", ColorRole::SystemGreen), loading(), "  已登入", "  MCP Server 連線正常",
                false)},
      {"unreachable", in(false, "me@example.com", false),
       signedIn(header(me, "circle.fill", ColorRole::SystemYellow), loading(), "  已登入", "  MCP Server 無法連線",
                true)},
      {"expired wins over reachable", in(true, "me@example.com", true),
       signedIn(header(me, "circle.fill", ColorRole::SystemYellow), loading(), "  登入已過期",
                "  MCP Server 連線正常", true)},
      {"expired, no result", in(true, "me@example.com", std::nullopt),
       signedIn(header(me, "circle.fill", ColorRole::SystemYellow), loading(), "  登入已過期",
                "  MCP Server 檢查中...", true)},
      {"undecodable token: no name, expired", in(true, std::nullopt, false),
       signedIn(header("Wistmoor — 已登入", "circle.fill", ColorRole::SystemYellow), loading(), "  登入已過期",
                "  MCP Server 無法連線", true)},
      {"present but empty name", in(false, "", true),
       signedIn(header("Wistmoor — ", "circle.fill", ColorRole::SystemGreen), loading(), "  已登入",
                "  MCP Server 連線正常", false)},
  };
  for (const auto& c : cases) EXPECT_EQ(buildStatusMenu(c.state), c.expected) << c.name;
}

TEST(StatusMenu, DashboardShowsTheFiguresInTheirColours) {
  const MenuRows dashboard{
      section("  Wistmoor知識庫 · 儀表板"),
      stat("doc.text.fill", "    專題文章", "1234 篇", ColorRole::SystemOrange),
      stat("folder.fill", "    專案文章", "-7 篇", ColorRole::SystemBlue),
      stat("sparkles", "    Skill 技能", "0 份", ColorRole::SystemPurple),
      stat("newspaper.fill", "    新聞更新", "—", ColorRole::SystemGreen),
  };
  // Figures are printed unaltered: 1234 gets no thousands separator and -7 keeps its sign. Zero is
  // a real value, whereas an empty date becomes a dash.
  const KnowledgeStats stats{1234, -7, 0, ""};
  EXPECT_EQ(buildStatusMenu(in(false, "me", true, stats)),
            signedIn(header("Wistmoor — me", "circle.fill", ColorRole::SystemGreen), dashboard, "  已登入",
                     "  MCP Server 連線正常", false));

  // Figures show while signed out too. Index 6 is the news row: header 0, separator 1, section
  // heading 2, then the four figures at 3 to 6.
  MenuRows rows = buildStatusMenu({false, false, std::nullopt, std::nullopt, KnowledgeStats{0, 0, 0, "2025年7月1日"}});
  ASSERT_GT(rows.size(), 6u);
  EXPECT_EQ(rows[6], stat("newspaper.fill", "    新聞更新", "2025年7月1日", ColorRole::SystemGreen));
  EXPECT_EQ(rows[6].text(), "    新聞更新\t2025年7月1日");
}

// What screen readers and the tool tip get: no indenting spaces, and the
// value after its label with one space for the tab; names as they are.
TEST(StatusMenu, RowsReadWithoutIndentAndTheValueOneSpaceAfterItsLabel) {
  // The odd name shows that only the ends of a row are trimmed: its leading space survives after
  // the dash, giving two spaces, and its trailing tab goes. Separators read as empty strings.
  const MenuRows rows = buildStatusMenu(in(false, " a&b_c\t", false, KnowledgeStats{12, 5, 7, "2025-06-01"}));
  std::vector<std::string> read;
  for (const MenuRow& row : rows) read.push_back(row.readableText());
  const std::vector<std::string> expected = {
      "Wistmoor —  a&b_c", "", "Wistmoor知識庫 · 儀表板", "專題文章 12 篇", "專案文章 5 篇", "Skill 技能 7 份",
      "新聞更新 2025-06-01", "", "已登入", "MCP Server 無法連線", "", "重新連線", "登出", "", "結束"};
  EXPECT_EQ(read, expected);

  std::vector<std::string> loadingRead;
  for (const MenuRow& row : loading()) loadingRead.push_back(row.readableText());
  EXPECT_EQ(loadingRead, (std::vector<std::string>{"Wistmoor知識庫", "載入中…"}));
  // A title of nothing but whitespace trims down to an empty string.
  EXPECT_EQ(plain("  \t ").readableText(), "");
}

TEST(StatusMenu, ToolTipTellsTheSignInStateTheMenuShows) {
  const KnowledgeStats stats{1, 2, 3, "2025-06-01"};
  const struct {
    StatusMenuState state;
    std::string expected;
  } cases[] = {
      // The signed-out header is the title alone, which the tool tip has.
      {{}, "登入 Zornik 帳號…"},
      {{false, false, std::nullopt, std::nullopt, stats}, "登入 Zornik 帳號…"},
      {in(false, "me@example.com", true), "Wistmoor — me@example.com\n已登入\nMCP Server 連線正常"},
      {in(false, "me@example.com", std::nullopt, stats), "Wistmoor — me@example.com\n已登入\nMCP Server 檢查中..."},
      {in(true, std::nullopt, false), "Wistmoor — 已登入\n登入已過期\nMCP Server 無法連線"},
  };
  // The tool tip is made from the built rows, not from the state, so it follows the menu's
  // wording. The cases with figures show that dashboard rows stay out of it.
  for (const auto& c : cases) EXPECT_EQ(toolTipText(buildStatusMenu(c.state)), c.expected);
}

TEST(StatusMenu, OnlyActionRowsAreEnabledAndTargetTheController) {
  // Between them these two states produce all four actions used here: login and quit when signed
  // out, reconnect, sign-out and quit when expired. The second also brings in the statistic rows.
  for (const auto& state : {StatusMenuState{}, in(true, "me", false, KnowledgeStats{})}) {
    for (const auto& row : buildStatusMenu(state)) {
      const bool isAction = row.kind == MenuRowKind::Action;
      EXPECT_EQ(row.enabled, isAction) << row.text();
      EXPECT_EQ(row.targetsController, isAction) << row.text();
      EXPECT_EQ(row.action != MenuAction::None, isAction) << row.text();
    }
  }
}

}  // namespace
}  // namespace wistmoor
