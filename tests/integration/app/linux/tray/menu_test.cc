// The status menu in a real tray (xfce4-panel on the virtual display of
// scripts/session.sh --desktop): every state of it as the panel gets it over
// DBusMenu, names shown exactly, Qt's own drawing and reading of it, and a
// screenshot of the menu opened with a left click.
#include "tests/support/tray_app.h"
#include "tests/support/tray_panel.h"

namespace wistmoor {
namespace {

using namespace test;

struct MenuCase {
  const char* name;
  StatusMenuState state;
  ColorRole headerColor;
  // The item's tool tip text under its title "Wistmoor".
  const char* toolTip;
};

// The item's tool tip as the host reads it: its title and its text.
std::pair<QString, QString> toolTipOf(const QString& service) {
  const QDBusArgument tip =
      getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip").value<QDBusArgument>();
  QString iconName, title, text;
  tip.beginStructure();
  tip >> iconName;
  tip.beginArray();
  while (!tip.atEnd()) {
    int width = 0, height = 0;
    QByteArray pixels;
    tip.beginStructure();
    tip >> width >> height >> pixels;
    tip.endStructure();
  }
  tip.endArray();
  tip >> title >> text;
  tip.endStructure();
  return {title, text};
}

TEST_F(TrayTest, PanelGetsEveryStateOfTheMenuWithItsLabelsShortcutsAndColouredSymbols) {
  const std::vector<MenuCase> cases = {
      {"signed out, loading", {}, ColorRole::SystemRed, "登入 Zornik 帳號…"},
      {"signed out with figures", {false, false, std::nullopt, std::nullopt, figures()}, ColorRole::SystemRed,
       "登入 Zornik 帳號…"},
      {"signed in, no result yet", {true, false, "陳美玲", std::nullopt, figures()}, ColorRole::SecondaryLabel,
       "Wistmoor — 陳美玲\n已登入\nMCP Server 檢查中..."},
      {"signed in, reachable", {true, false, "陳美玲", true, figures()}, ColorRole::SystemGreen,
       "Wistmoor — 陳美玲\n已登入\nMCP Server 連線正常"},
      {"signed in, unreachable", {true, false, std::nullopt, false, figures()}, ColorRole::SystemYellow,
       "Wistmoor — 已登入\n已登入\nMCP Server 無法連線"},
      {"expired, reachable", {true, true, "mei@example.org", true, std::nullopt}, ColorRole::SystemYellow,
       "Wistmoor — mei@example.org\n登入已過期\nMCP Server 連線正常"},
      // Hosts read the tool tip's text as markup.
      {"a name that looks like markup", {true, false, "<i>Mei</i> & Co", true, std::nullopt}, ColorRole::SystemGreen,
       "Wistmoor — &lt;i&gt;Mei&lt;/i&gt; &amp; Co\n已登入\nMCP Server 連線正常"},
  };
  auto host = startHost();
  QString service = waitForItem(host->pid());
  ASSERT_FALSE(service.isEmpty()) << host->stderrText();

  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.name);
    show(*host, c.state);
    MenuRows rows = buildStatusMenu(c.state);
    std::vector<LayoutItem> layout = waitForLayout(service, rows);
    ASSERT_EQ(describe(layout), describe(rows));
    EXPECT_TRUE(sameRgb(iconColor(layout.front()), systemColor(c.headerColor, ColorScheme::Light)))
        << iconColor(layout.front()).name().toStdString();
    // The tool tip follows the rows.
    EXPECT_EQ(toolTipOf(service), std::make_pair(QStringLiteral("Wistmoor"), QString::fromUtf8(c.toolTip)));
  }
}

// Qt's own drawing of a one-row menu.
QImage drawnMenu(QMenu& menu) {
  menu.ensurePolished();
  menu.resize(menu.sizeHint());
  return menu.grab().toImage();
}

// Names and dates come from outside and may hold what menus take as access
// key markers ("&" for Qt, "_" for DBusMenu): both the panel's menu and Qt's
// own show them as they are.
TEST_F(TrayTest, NamesAndDatesAreShownExactlyInThePanelAndInQtsOwnMenu) {
  const std::vector<std::string> names = {
      "j_doe&co@example.test", "a__b", "x&&y", "tom&jerry_2", "_&", "end&", "陳_美&&玲", "&"};
  auto host = startHost();
  QString service = waitForItem(host->pid());
  ASSERT_FALSE(service.isEmpty()) << host->stderrText();

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    StatusMenuState state{true, false, name, true, KnowledgeStats{1, 2, 3, "2025_06&01"}};
    show(*host, state);
    MenuRows rows = buildStatusMenu(state);
    ASSERT_EQ(rows[0].text(), "Wistmoor — " + name);
    EXPECT_EQ(describe(waitForLayout(service, rows)), describe(rows));

    // Qt's own menu draws the header row as Qt draws the exact text
    // (written for Qt with "&" doubled), and as wide.
    QMenu drawn;
    drawn.setStyle(&StyledMenuStyle::instance());
    fillMenu(drawn, {rows[0]}, ColorScheme::Light, {});
    QMenu expected;
    expected.setStyle(&StyledMenuStyle::instance());
    QAction* header = expected.addAction(drawn.actions().front()->icon(),
                                         QString::fromStdString(rows[0].text()).replace("&", "&&"));
    header->setEnabled(false);
    EXPECT_EQ(drawnMenu(drawn), drawnMenu(expected));
  }
}

// Qt's own menu draws each plain row's text as shown, indent included, as
// Qt draws that text; its accessibility names each row by its text as read,
// which screen readers get: no indent, the value one space after its label,
// names with "&" and "_" as they are.
TEST_F(TrayTest, QtsOwnMenuDrawsRowsAsShownAndNamesThemAsRead) {
  const StatusMenuState state{true, false, "tom&jerry_2", false, KnowledgeStats{12, 5, 7, "2025_06&01"}};
  const MenuRows rows = buildStatusMenu(state);
  QMenu menu;
  menu.setStyle(&StyledMenuStyle::instance());
  fillMenu(menu, rows, ColorScheme::Light, {});
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&menu);
  ASSERT_NE(read, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < read->childCount(); ++i) names.push_back(read->child(i)->text(QAccessible::Name).toStdString());
  const std::vector<std::string> expected = {
      "Wistmoor — tom&jerry_2", "", "Wistmoor知識庫 · 儀表板", "專題文章 12 篇", "專案文章 5 篇", "Skill 技能 7 份",
      "新聞更新 2025_06&01", "", "已登入", "MCP Server 無法連線", "", "重新連線", "登出", "", "結束"};
  EXPECT_EQ(names, expected);

  for (const MenuRow& row : rows) {
    if (row.kind != MenuRowKind::Plain && row.kind != MenuRowKind::Action) continue;
    SCOPED_TRACE(row.text());
    QMenu drawn;
    drawn.setStyle(&StyledMenuStyle::instance());
    fillMenu(drawn, {row}, ColorScheme::Light, {});
    QMenu plain;
    plain.setStyle(&StyledMenuStyle::instance());
    QAction* action = plain.addAction(drawn.actions().front()->icon(), qtMenuText(QString::fromStdString(row.text())));
    action->setEnabled(row.enabled);
    action->setShortcut(drawn.actions().front()->shortcut());
    action->setShortcutVisibleInContextMenu(true);
    EXPECT_EQ(drawnMenu(drawn), drawnMenu(plain));
  }
}

// A left click on the icon opens the menu, drawn by Qt with its fonts,
// colours and aligned values; the screenshot is kept under build/ for a
// person to look at (CJK text, coloured symbols, values flush right).
TEST_F(TrayTest, LeftClickOpensTheMenuAndAScreenshotIsKept) {
  auto host = startHost();
  QString service = waitForItem(host->pid());
  ASSERT_FALSE(service.isEmpty());
  StatusMenuState state{true, false, "陳美玲", true, KnowledgeStats{1234, 56, 7, "2025-06-01"}};
  show(*host, state);
  waitForLayout(service, buildStatusMenu(state));

  auto run = [&](const std::vector<std::string>& argv) {
    test::ChildProcess child(argv, desktopEnv());
    return child.wait(10s);
  };
  ASSERT_EQ(run({"xdotool", "mousemove", "1000", "40"}), 0);
  QDBusMessage activate =
      QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
  activate << 1000 << 40;
  QDBusConnection::sessionBus().call(activate, QDBus::Block, 2000);
  spinFor(1s);

  auto shot = std::filesystem::path(std::getenv("WISTMOOR_BIN_DIR")) / ".." / "tray-menu.png";
  ASSERT_EQ(run({"import", "-window", "root", "-crop", "520x330+760+0", shot.string()}), 0);
  QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  // The open menu shows the header's green circle somewhere below the panel.
  bool green = false;
  QColor expected = systemColor(ColorRole::SystemGreen, ColorScheme::Light);
  for (int y = 35; y < image.height() && !green; ++y)
    for (int x = 0; x < image.width() && !green; ++x) green = sameRgb(image.pixelColor(x, y), expected);
  EXPECT_TRUE(green) << "no open menu in " << shot;
  run({"xdotool", "key", "Escape"});
}

}  // namespace
}  // namespace wistmoor
