/*
 * Lays out the tray menu from top to bottom as one list: header, dashboard, sign-in rows, quit
 * row, with separators between. The add helpers only append, so the order of calls is the order on
 * screen, and a caller that needs one more field sets it through rows.back() right after the
 * append. Rows flagged tellsState are the ones toolTipText later picks out, so the menu and the
 * tool tip are worded from the same rows.
 */
#include "app/core/status/status_menu.h"

namespace wistmoor {

namespace {

// Every statistics value ends flush at this many points from the row's start.
constexpr double kValueTabStop = 220;

struct Header {
  std::string title;
  // Points at a string literal in each case of chooseHeader, so it stays valid however long the
  // Header is kept.
  const char* symbol;
  ColorRole color;
};

// The first matching condition wins: an expired token outranks the server.
Header chooseHeader(const StatusMenuState& state) {
  if (!state.signedIn) return {kStatusItemTitle, "circle.fill", ColorRole::SystemRed};
  std::string title = std::string(kStatusItemTitle) + " — " + state.displayName.value_or("已登入");
  if (state.expired) return {title, "circle.fill", ColorRole::SystemYellow};
  // An unknown verdict gets the hollow circle. This test must stay ahead of the next line, which
  // dereferences the optional.
  if (!state.mcpServerReachable) return {title, "circle", ColorRole::SecondaryLabel};
  if (!*state.mcpServerReachable) return {title, "circle.fill", ColorRole::SystemYellow};
  return {title, "circle.fill", ColorRole::SystemGreen};
}

void addPlain(MenuRows& rows, std::string title, bool tellsState = false) {
  MenuRow row;
  row.kind = MenuRowKind::Plain;
  row.title = std::move(title);
  row.tellsState = tellsState;
  rows.push_back(std::move(row));
}

void addAction(MenuRows& rows, std::string title, MenuAction action, std::string keyEquivalent = {}) {
  MenuRow row;
  row.kind = MenuRowKind::Action;
  row.title = std::move(title);
  row.enabled = true;
  row.action = action;
  row.keyEquivalent = std::move(keyEquivalent);
  row.targetsController = true;
  rows.push_back(std::move(row));
}

void addSeparator(MenuRows& rows) {
  MenuRow row;
  row.kind = MenuRowKind::Separator;
  rows.push_back(std::move(row));
}

// Three outcomes from one optional: absent is "checking", true is "connected", false is
// "unreachable". Presence is tested first because the second line dereferences it.
std::string serverRowTitle(const std::optional<bool>& reachable) {
  if (!reachable) return "  MCP Server 檢查中...";
  return *reachable ? "  MCP Server 連線正常" : "  MCP Server 無法連線";
}

}  // namespace

void addSectionHeader(MenuRows& rows, std::string_view text) {
  MenuRow row;
  row.kind = MenuRowKind::SectionHeader;
  row.styledTitle = {TextRun{std::string(text), FontSpec{FontFamily::System, 11, FontWeight::Semibold},
                             ColorRole::SecondaryLabel, std::nullopt}};
  rows.push_back(std::move(row));
}

void addStatRow(MenuRows& rows, std::string_view symbol, std::string_view label, std::string_view value,
                ColorRole valueColor) {
  // The single tab stop is right-aligned, so a value's right edge lands at 220 points whatever the
  // label's width: "3 篇" and "128 篇" end at the same place.
  const ParagraphStyle paragraph{{TabStop{TabStop::Alignment::Right, kValueTabStop}}, kValueTabStop};
  MenuRow row;
  row.kind = MenuRowKind::Statistic;
  row.symbol = MenuSymbol{std::string(symbol), std::nullopt, FontSpec{FontFamily::System, 12, FontWeight::Regular}};
  // The tab that opens the second run is what carries the value to the stop; without it the value
  // would follow the label directly. Both runs share the paragraph style, as they form one line.
  row.styledTitle = {
      TextRun{std::string(label), FontSpec{FontFamily::System, 13, FontWeight::Regular}, ColorRole::Label,
              paragraph},
      TextRun{"\t" + std::string(value), FontSpec{FontFamily::MonospacedDigitSystem, 13, FontWeight::Semibold},
              valueColor, paragraph},
  };
  rows.push_back(std::move(row));
}

void addDashboard(MenuRows& rows, const std::optional<KnowledgeStats>& stats) {
  // Figures not yet fetched give a heading and a loading row; the rest of the function may then
  // dereference stats freely.
  if (!stats) {
    addSectionHeader(rows, "  Wistmoor知識庫");
    addPlain(rows, "    載入中…");
    return;
  }
  addSectionHeader(rows, "  Wistmoor知識庫 · 儀表板");
  addStatRow(rows, "doc.text.fill", "    專題文章", std::to_string(stats->topics) + " 篇", ColorRole::SystemOrange);
  addStatRow(rows, "folder.fill", "    專案文章", std::to_string(stats->projects) + " 篇", ColorRole::SystemBlue);
  addStatRow(rows, "sparkles", "    Skill 技能", std::to_string(stats->skills) + " 份", ColorRole::SystemPurple);
  addStatRow(rows, "newspaper.fill", "    新聞更新",
             stats->latestNewsDate.empty() ? std::string("—") : stats->latestNewsDate, ColorRole::SystemGreen);
}

MenuRows buildStatusMenu(const StatusMenuState& state) {
  MenuRows rows;
  const Header header = chooseHeader(state);
  addPlain(rows, header.title, /*tellsState=*/true);
  // Must follow the header's append directly: after the separator is added, rows.back() would be
  // the separator.
  rows.back().symbol = MenuSymbol{header.symbol, header.color, std::nullopt};

  addSeparator(rows);
  addDashboard(rows, state.stats);
  addSeparator(rows);

  if (!state.signedIn) {
    addAction(rows, "登入 Zornik 帳號…", MenuAction::Login);
    // Signed out, this action is the one row besides the header that tells the state, so the tool
    // tip shows it.
    rows.back().tellsState = true;
  } else {
    addPlain(rows, state.expired ? "  登入已過期" : "  已登入", /*tellsState=*/true);
    addPlain(rows, serverRowTitle(state.mcpServerReachable), /*tellsState=*/true);
    addSeparator(rows);
    // An absent optional does not equal false, so no reconnect row appears while the check is
    // still running. Writing !state.mcpServerReachable instead would test for absence and show it
    // exactly then.
    if (state.expired || state.mcpServerReachable == false) addAction(rows, "重新連線", MenuAction::Reconnect, "r");
    addAction(rows, "登出", MenuAction::Logout);
  }

  addSeparator(rows);
  addAction(rows, "結束", MenuAction::Quit, "q");
  return rows;
}

// Signed out, the header reads just "Wistmoor" and is skipped, which leaves the login row as the
// whole text. Signed in, the header carries a name and is kept, followed by the sign-in row and
// the server row.
std::string toolTipText(const MenuRows& rows) {
  std::string text;
  for (const MenuRow& row : rows) {
    if (!row.tellsState) continue;
    std::string line = row.readableText();
    // The signed-out header is the title alone, which the tool tip has.
    if (line.empty() || line == kStatusItemTitle) continue;
    // The line feed goes before each line but the first, so the text never ends with one.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace wistmoor
