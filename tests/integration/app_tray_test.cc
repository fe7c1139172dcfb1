// The status item in a real tray: xfce4-panel on a virtual display (the
// desktop session of scripts/session.sh --desktop). The tests look at the
// menu the way the panel gets it, over DBusMenu, click its rows over D-Bus,
// restart the panel, start the panel after the application, and keep a
// screenshot of the opened menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QAccessible>
#include <QAction>
#include <QImage>
#include <QMenu>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "app/core/signin/browser_auth_session.h"
#include "app/core/settings/info_dictionary.h"
#include "app/core/credentials/keychain_helper.h"
#include "app/core/shared/notification_center.h"
#include "app/core/signin/oauth_manager.h"
#include "app/core/push/push_manager.h"
#include "app/core/status/status_bar_controller.h"
#include "app/core/status/status_menu.h"
#include "app/linux/keyring/libsecret_store.h"
#include "app/linux/tray/qt_status_item.h"
#include "app/linux/tray/dbus_menu_exporter.h"
#include "app/linux/desktop/dbus_notifier.h"
#include "app/linux/desktop/desktop_browser.h"
#include "app/linux/tray/menu_renderer.h"
#include "app/linux/tray/menu_text.h"
#include "app/linux/tray/styled_menu_style.h"
#include "app/linux/tray/system_colors.h"
#include "tests/support/app_manual_event_loop.h"
#include "tests/support/app_recorders.h"
#include "tests/support/child_process.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/keyring_items.h"
#include "tests/support/scripted_server.h"
#include "tests/support/notification_server.h"
#include "tests/support/qt_wait.h"

namespace wistmoor {
namespace {

using namespace std::chrono_literals;
using test::heapInUse;
using test::spinFor;
using test::spinUntil;

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

std::string display();

// On the session's display: the test opens URLs through the desktop, which
// Qt does only on a real platform.
void app() {
  static int argc = 1;
  static char name[] = "app_tray_tests";
  static char* argv[] = {name, nullptr};
  static auto* instance = [] {
    ::setenv("DISPLAY", display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return new QApplication(argc, argv);
  }();
  (void)instance;
}

std::string display() {
  const char* d = std::getenv("WISTMOOR_TEST_DISPLAY");
  return d ? d : "";
}

std::vector<std::string> desktopEnv() { return {"DISPLAY=" + display(), "QT_QPA_PLATFORM=xcb", "NO_AT_BRIDGE=1"}; }

std::string hostProgram() { return std::string(std::getenv("WISTMOOR_BIN_DIR")) + "/../tests/tray_menu_host"; }

// One menu item as the panel gets it.
struct LayoutItem {
  int id = 0;
  QVariantMap properties;
  std::vector<LayoutItem> children;
};

const QDBusArgument& operator>>(const QDBusArgument& arg, LayoutItem& item) {
  arg.beginStructure();
  arg >> item.id;
  arg >> item.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    LayoutItem childItem;
    child.variant().value<QDBusArgument>() >> childItem;
    item.children.push_back(childItem);
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}

// A DBusMenu label as panels show it: "__" is one "_"; a lone "_" marks the
// access key and is not shown.
std::string shownLabel(const LayoutItem& item) {
  const QString label = item.properties.value("label").toString();
  QString shown;
  for (qsizetype i = 0; i < label.size(); ++i) {
    if (label[i] != QLatin1Char('_')) {
      shown += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == QLatin1Char('_')) {
      shown += QLatin1Char('_');
      ++i;
    }
  }
  return shown.toStdString();
}

std::string describe(const LayoutItem& item) {
  if (item.properties.value("type").toString() == "separator") return "---";
  std::string line = shownLabel(item);
  if (!item.properties.value("enabled", true).toBool()) line += " [disabled]";
  const QDBusArgument shortcut = item.properties.value("shortcut").value<QDBusArgument>();
  if (item.properties.contains("shortcut")) {
    QList<QStringList> keys;
    shortcut >> keys;
    for (const QStringList& combo : keys) line += " <" + combo.join('+').toStdString() + ">";
  }
  if (item.properties.contains("icon-data")) line += " (icon)";
  return line;
}

std::string describe(const MenuRow& row) {
  if (row.kind == MenuRowKind::Separator) return "---";
  std::string line = row.text();
  if (!row.enabled) line += " [disabled]";
  if (!row.keyEquivalent.empty()) line += " <Control+" + std::string(1, char(std::toupper(row.keyEquivalent[0]))) + ">";
  if (row.symbol) line += " (icon)";
  return line;
}

std::vector<std::string> describe(const MenuRows& rows) {
  std::vector<std::string> lines;
  for (const MenuRow& row : rows) lines.push_back(describe(row));
  return lines;
}

QVariant getProperty(const QString& service, const QString& path, const QString& interface, const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
  get << interface << name;
  QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
  return reply.isValid() ? reply.value().variant() : QVariant();
}

// The host's status item, as registered with the tray: its bus name.
QString registeredItemOf(pid_t pid) {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  for (const QString& entry :
       getProperty(kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisteredStatusNotifierItems").toStringList()) {
    QString service = entry.section('/', 0, 0);
    if (bus->servicePid(service).value() == static_cast<uint>(pid)) return service;
  }
  return {};
}

QString waitForItem(pid_t pid, std::chrono::milliseconds limit = 10s) {
  QString service;
  spinUntil(
      [&] {
        service = registeredItemOf(pid);
        return !service.isEmpty();
      },
      limit);
  return service;
}

std::vector<LayoutItem> layoutOf(const QString& service) {
  QString menuPath =
      getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu").value<QDBusObjectPath>().path();
  if (menuPath.isEmpty()) return {};
  QDBusMessage call = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
  call << 0 << -1 << QStringList();
  QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return {};
  LayoutItem root;
  reply.arguments()[1].value<QDBusArgument>() >> root;
  return root.children;
}

std::vector<std::string> describe(const std::vector<LayoutItem>& items) {
  std::vector<std::string> lines;
  for (const LayoutItem& item : items) lines.push_back(describe(item));
  return lines;
}

// The menu as the panel shows it, once it equals the expected rows (or
// whatever it is when the limit passes, for the failure message).
std::vector<LayoutItem> waitForLayout(const QString& service, const MenuRows& rows) {
  std::vector<LayoutItem> layout;
  spinUntil(
      [&] {
        layout = layoutOf(service);
        return describe(layout) == describe(rows);
      },
      5s);
  return layout;
}

// The colour of an item's icon: its most opaque pixel.
QColor iconColor(const LayoutItem& item) {
  QImage image = QImage::fromData(item.properties.value("icon-data").toByteArray());
  QColor best(0, 0, 0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (c.alpha() > best.alpha()) best = c;
    }
  return best;
}

// The images of an IconPixmap value, a(iiay): width, height, ARGB32 in
// network byte order.
struct IconImage {
  int width = 0;
  int height = 0;
  QByteArray argb;
};

std::vector<IconImage> iconImages(const QVariant& pixmaps) {
  std::vector<IconImage> images;
  const QDBusArgument arg = pixmaps.value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    IconImage image;
    arg.beginStructure();
    arg >> image.width >> image.height >> image.argb;
    arg.endStructure();
    images.push_back(image);
  }
  arg.endArray();
  return images;
}

// The darkest and the lightest luma of the opaque pixels of an IconPixmap
// value, or (255, 0) when there are none.
std::pair<int, int> lumaRange(const QVariant& pixmaps) {
  int darkest = 255, lightest = 0;
  for (const IconImage& image : iconImages(pixmaps)) {
    const QByteArray& argb = image.argb;
    for (qsizetype i = 0; i + 3 < argb.size(); i += 4) {
      if (uchar(argb[i]) < 230) continue;
      int luma = (299 * uchar(argb[i + 1]) + 587 * uchar(argb[i + 2]) + 114 * uchar(argb[i + 3])) / 1000;
      darkest = std::min(darkest, luma);
      lightest = std::max(lightest, luma);
    }
  }
  return {darkest, lightest};
}

bool sameRgb(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
         std::abs(a.blue() - b.blue()) <= 3;
}

void clickItem(const QString& service, int id) {
  QDBusMessage event = QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "Event");
  event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  QDBusConnection::sessionBus().call(event, QDBus::Block, 2000);
}

int idOf(const std::vector<LayoutItem>& layout, const std::string& label) {
  for (const LayoutItem& item : layout)
    if (shownLabel(item) == label) return item.id;
  return -1;
}

bool panelRunning() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(kWatcher).value() &&
         getProperty(kWatcher, "/StatusNotifierWatcher", kWatcher, "IsStatusNotifierHostRegistered").toBool();
}

bool stopPanel() {
  test::ChildProcess quit({"xfce4-panel", "--quit"}, desktopEnv());
  quit.wait(10s);
  return spinUntil([] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(kWatcher).value(); },
                   10s);
}

// Started apart from the test, so that it outlives it; the session ends it.
bool startPanel() {
  test::runCommand({"sh", "-c",
                    "DISPLAY='" + display() +
                        "' NO_AT_BRIDGE=1 setsid xfce4-panel --disable-wm-check >/dev/null 2>&1 &"});
  return spinUntil(panelRunning, 15s);
}

KnowledgeStats figures() { return {1234, 56, 7, ""}; }

nlohmann::json stateJson(const StatusMenuState& s) {
  nlohmann::json j{{"signedIn", s.signedIn}, {"expired", s.expired}};
  if (s.displayName) j["name"] = *s.displayName;
  if (s.mcpServerReachable) j["reachable"] = *s.mcpServerReachable;
  if (s.stats)
    j["stats"] = {{"topics", s.stats->topics},
                  {"projects", s.stats->projects},
                  {"skills", s.stats->skills},
                  {"latestNewsDate", s.stats->latestNewsDate}};
  return j;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display().empty()) GTEST_SKIP() << "needs the desktop session (scripts/session.sh --desktop)";
    app();
    if (!panelRunning()) startPanel();
    ASSERT_TRUE(panelRunning());
  }

  std::unique_ptr<test::ChildProcess> startHost() {
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{hostProgram()}, desktopEnv());
  }

  void show(test::ChildProcess& host, const StatusMenuState& state) {
    host.write(stateJson(state).dump() + "\n");
    auto line = host.readLine(5s);
    ASSERT_EQ(line.value_or(""), "shown") << host.stderrText();
  }
};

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

// The icon goes to the panel by its symbolic name (which panels that
// recolour symbolic icons draw in their own colour) only once it is
// installed where the panel finds it too; always as pixels that stand out on
// a light panel and on a dark one: a dark glyph with a light rim.
TEST_F(TrayTest, IconGoesByNameOnlyWhenInstalledAndAsPixelsThatShowOnLightAndDark) {
  auto installed = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "icons/hicolor/scalable/apps";
  auto icon = installed / "StatusBarIcon-symbolic.svg";
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "installed" : "not installed");
    if (install) {
      std::filesystem::create_directories(installed);
      std::filesystem::copy_file(std::string(std::getenv("WISTMOOR_SOURCE_DIR")) +
                                     "/packaging/icons/hicolor/scalable/apps/StatusBarIcon-symbolic.svg",
                                 icon, std::filesystem::copy_options::overwrite_existing);
    }
    auto host = startHost();
    QString service = waitForItem(host->pid());
    ASSERT_FALSE(service.isEmpty()) << host->stderrText();
    EXPECT_EQ(getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconName").toString(),
              install ? "StatusBarIcon-symbolic" : "");
    // The theme's folder goes along, for hosts that search only their own.
    EXPECT_EQ(getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconThemePath").toString(),
              install ? QString::fromStdString((std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "icons").string())
                      : QString());
    auto [darkest, lightest] =
        lumaRange(getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap"));
    EXPECT_LT(darkest, 60);
    EXPECT_GT(lightest, 200);
  }
  std::filesystem::remove(icon);
}

// Every symbol also goes by the name of its installed icon once it lies
// where hosts find it, so that hosts draw it at the screen's scale: those
// in a text colour (the statistics, and the header's ring while the
// server's state is not known) as symbolic icons, which a host draws in its
// own menu's text colour, light or dark; the header's disc as an icon of
// the state's colour, the colour the pixels have. Every symbol keeps its
// pixels, for hosts that find no name, and they are not empty.
TEST_F(TrayTest, SymbolsGoByTheirInstalledIconsNameOnlyWhenInstalled) {
  const auto installed = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "icons/hicolor/scalable/status";
  const std::map<std::string, std::string> statistics = {
      {"    專題文章", "wistmoor-doc-text-fill-symbolic"},
      {"    專案文章", "wistmoor-folder-fill-symbolic"},
      {"    Skill 技能", "wistmoor-sparkles-symbolic"},
      {"    新聞更新", "wistmoor-newspaper-fill-symbolic"},
  };
  struct Case {
    const char* name;
    StatusMenuState state;
    const char* header;  // the header's icon name once installed
    std::optional<ColorRole> colour;  // the disc's, drawn as it is
  };
  const std::vector<Case> cases = {
      {"server not checked yet: a grey ring", {true, false, "陳美玲", std::nullopt, figures()},
       "wistmoor-circle-symbolic", std::nullopt},
      {"server reachable: a green disc", {true, false, "陳美玲", true, figures()}, "wistmoor-circle-fill-green",
       ColorRole::SystemGreen},
      {"server unreachable: a yellow disc", {true, false, "陳美玲", false, figures()}, "wistmoor-circle-fill-yellow",
       ColorRole::SystemYellow},
      {"signed out: a red disc", {false, false, std::nullopt, std::nullopt, figures()}, "wistmoor-circle-fill-red",
       ColorRole::SystemRed},
  };
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "installed" : "not installed");
    if (install)
      std::filesystem::copy(std::string(std::getenv("WISTMOOR_SOURCE_DIR")) + "/packaging/icons/hicolor/scalable/status",
                            installed,
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    auto host = startHost();
    QString service = waitForItem(host->pid());
    ASSERT_FALSE(service.isEmpty()) << host->stderrText();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      show(*host, c.state);
      std::vector<LayoutItem> layout = waitForLayout(service, buildStatusMenu(c.state));
      ASSERT_FALSE(layout.empty());
      EXPECT_EQ(layout.front().properties.value("icon-name").toString().toStdString(), install ? c.header : "");
      // The installed disc has the colour of the pixels on a light menu.
      if (install && c.colour) {
        QImage disc = QIcon(QString::fromStdString((installed / (std::string(c.header) + ".svg")).string()))
                          .pixmap(16, 16)
                          .toImage();
        EXPECT_TRUE(sameRgb(disc.pixelColor(8, 8), systemColor(*c.colour, ColorScheme::Light)))
            << disc.pixelColor(8, 8).name().toStdString();
        EXPECT_TRUE(sameRgb(iconColor(layout.front()), systemColor(*c.colour, ColorScheme::Light)));
      }
      int named = 0;
      for (const LayoutItem& item : layout) {
        if (!item.properties.contains("icon-data")) continue;
        const std::string label = shownLabel(item).substr(0, shownLabel(item).find('\t'));
        SCOPED_TRACE(label);
        EXPECT_GT(iconColor(item).alpha(), 100) << "the pixels of the symbol are empty";
        if (auto name = statistics.find(label); name != statistics.end()) {
          EXPECT_EQ(item.properties.value("icon-name").toString().toStdString(), install ? name->second : "");
          named += install;
        }
      }
      EXPECT_EQ(named, install ? 4 : 0);
    }
  }
  std::filesystem::remove_all(installed);
}

// The sides of the square images of an IconPixmap value; 0 for an image
// whose pixels do not match its size.
std::vector<int> imageSides(const QVariant& pixmaps) {
  std::vector<int> sides;
  for (const IconImage& image : iconImages(pixmaps))
    sides.push_back(image.width == image.height && image.argb.size() == qsizetype(image.width) * image.height * 4
                        ? image.width
                        : 0);
  return sides;
}

// Hosts open the menu on a left click only for an item that says it is a
// menu; on a scaled screen they pick the image nearest to twice their size,
// which must not be a small one blown up.
TEST_F(TrayTest, TheItemSaysItIsAMenuAndCarriesItsIconAtEverySizeHostsDraw) {
  auto host = startHost();
  QString service = waitForItem(host->pid());
  ASSERT_FALSE(service.isEmpty()) << host->stderrText();
  const QString sni = "org.kde.StatusNotifierItem";
  EXPECT_TRUE(getProperty(service, "/StatusNotifierItem", sni, "ItemIsMenu").toBool());
  EXPECT_EQ(getProperty(service, "/StatusNotifierItem", sni, "Title").toString(), "Wistmoor");
  EXPECT_EQ(getProperty(service, "/StatusNotifierItem", sni, "Status").toString(), "Active");
  std::vector<int> sides = imageSides(getProperty(service, "/StatusNotifierItem", sni, "IconPixmap"));
  for (int side : {16, 22, 24, 32, 44, 48, 64})
    EXPECT_NE(std::find(sides.begin(), sides.end(), side), sides.end()) << "no image of " << side << " px";
  EXPECT_EQ(std::find(sides.begin(), sides.end(), 0), sides.end()) << "an image's pixels do not match its size";
}

// A host may send a click for a row it showed before the menu changed: a
// row that kept its place and purpose still does what it did, and a row
// that is gone does nothing at all, never what took its place.
TEST_F(TrayTest, AClickOnARowThatHasGoneReachesNothing) {
  std::vector<MenuAction> clicked;
  DBusMenuExporter menu(QDBusConnection::sessionBus(), [&](MenuAction action) { clicked.push_back(action); });
  auto idOfAction = [&](MenuAction action) {
    for (const DBusMenuExporter::Item& item : menu.items())
      if (item.action == action) return item.id;
    return -1;
  };
  const StatusMenuState signedOut;
  const StatusMenuState signedIn{true, false, "陳美玲", true, figures()};

  menu.setRows(buildStatusMenu(signedOut), ColorScheme::Light);
  const int login = idOfAction(MenuAction::Login);
  const uint revision = menu.revision();
  std::vector<int> before;
  for (const DBusMenuExporter::Item& item : menu.items()) before.push_back(item.id);
  menu.setRows(buildStatusMenu(signedOut), ColorScheme::Light);
  std::vector<int> after;
  for (const DBusMenuExporter::Item& item : menu.items()) after.push_back(item.id);
  EXPECT_EQ(after, before) << "the same rows again keep their ids";
  EXPECT_GT(menu.revision(), revision);

  menu.setRows(buildStatusMenu(signedIn), ColorScheme::Light);
  EXPECT_EQ(menu.find(login), nullptr) << "the sign-in row's id went to another row";
  menu.handleEvent(login, "clicked");
  EXPECT_TRUE(clicked.empty()) << "the sign-in row is gone, yet its id did something";
  menu.handleEvent(idOfAction(MenuAction::Logout), "hovered");
  EXPECT_TRUE(clicked.empty());
  menu.handleEvent(idOfAction(MenuAction::Logout), "clicked");
  EXPECT_EQ(clicked, std::vector<MenuAction>{MenuAction::Logout});
}

TEST_F(TrayTest, ClickedRowsReachTheApplicationAndQuitEndsIt) {
  auto host = startHost();
  QString service = waitForItem(host->pid());
  ASSERT_FALSE(service.isEmpty()) << host->stderrText();

  StatusMenuState signedOut;
  show(*host, signedOut);
  auto layout = waitForLayout(service, buildStatusMenu(signedOut));
  clickItem(service, idOf(layout, "登入 Zornik 帳號…"));
  EXPECT_EQ(host->readLine(5s).value_or(""), "action login");

  StatusMenuState unreachable{true, false, "陳美玲", false, figures()};
  show(*host, unreachable);
  layout = waitForLayout(service, buildStatusMenu(unreachable));
  clickItem(service, idOf(layout, "重新連線"));
  EXPECT_EQ(host->readLine(5s).value_or(""), "action reconnect");
  clickItem(service, idOf(layout, "登出"));
  EXPECT_EQ(host->readLine(5s).value_or(""), "action logout");
  // A disabled row does nothing.
  clickItem(service, idOf(layout, "  MCP Server 無法連線"));
  EXPECT_FALSE(host->readLine(500ms));

  clickItem(service, idOf(layout, "結束"));
  EXPECT_EQ(host->readLine(5s).value_or(""), "action quit");
  EXPECT_EQ(host->wait(10s), 0) << host->stderrText();
}

TEST_F(TrayTest, IconAndMenuComeBackWhenThePanelRestarts) {
  auto host = startHost();
  QString service = waitForItem(host->pid());
  ASSERT_FALSE(service.isEmpty());
  StatusMenuState state{true, false, "陳美玲", true, figures()};
  show(*host, state);
  ASSERT_EQ(describe(waitForLayout(service, buildStatusMenu(state))), describe(buildStatusMenu(state)));

  ASSERT_TRUE(stopPanel());
  ASSERT_TRUE(registeredItemOf(host->pid()).isEmpty());
  ASSERT_TRUE(startPanel());
  ASSERT_FALSE(waitForItem(host->pid()).isEmpty()) << "the item did not register again";
  EXPECT_EQ(describe(waitForLayout(service, buildStatusMenu(state))), describe(buildStatusMenu(state)));
}

TEST_F(TrayTest, WithoutATrayTheApplicationSaysSoOnceAndShowsTheIconWhenATrayStarts) {
  ASSERT_TRUE(stopPanel());
  test::NotificationServer notifications;
  ASSERT_TRUE(notifications.start());

  auto host = startHost();
  ASSERT_TRUE(host->waitForStderr("no system tray found", 15s)) << host->stderrText();
  ASSERT_TRUE(spinUntil([&] { return !notifications.calls.empty(); }, 5s));
  EXPECT_EQ(notifications.calls[0].appName, "WistmoorAuth");
  EXPECT_NE(notifications.calls[0].body.indexOf(QString::fromUtf8("系統匣")), -1);

  ASSERT_TRUE(startPanel());
  QString service = waitForItem(host->pid(), 15s);
  ASSERT_FALSE(service.isEmpty()) << "no icon after the tray started";
  StatusMenuState state;
  EXPECT_EQ(describe(waitForLayout(service, buildStatusMenu(state))), describe(buildStatusMenu(state)));
  // The notice is taken back now that it is no longer true.
  ASSERT_TRUE(spinUntil([&] { return !notifications.closed.empty(); }, 5s)) << "the notice stays on screen";
  EXPECT_EQ(notifications.closed[0], 101u);
  spinFor(500ms);
  EXPECT_EQ(notifications.calls.size(), 1u) << "said once";
  std::string err = host->stderrText();
  EXPECT_EQ(err.find("no system tray found"), err.rfind("no system tray found"));
}

// On a dark menu the symbols take the dark variants of the named colours;
// disabled rows keep their colour (it carries the server's state).
TEST_F(TrayTest, SymbolsTakeTheVariantOfTheMenusScheme) {
  StatusMenuState state{true, false, "陳美玲", false, figures()};
  MenuRows rows = buildStatusMenu(state);
  for (ColorScheme scheme : {ColorScheme::Light, ColorScheme::Dark}) {
    std::unique_ptr<QMenu> menu(renderMenu(rows, scheme, {}));
    QAction* header = menu->actions().front();
    ASSERT_FALSE(header->isEnabled());
    QImage image = header->icon().pixmap(16, QIcon::Disabled).toImage();
    QColor center = image.pixelColor(image.width() / 2, image.height() / 2);
    EXPECT_TRUE(sameRgb(center, systemColor(ColorRole::SystemYellow, scheme))) << center.name().toStdString();
  }
  EXPECT_NE(systemColor(ColorRole::SystemYellow, ColorScheme::Light).name(),
            systemColor(ColorRole::SystemYellow, ColorScheme::Dark).name());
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

// The remote side for WistmoorAuth itself: an MCP server whose handshake
// succeeds, or answers 502 while failing is set, and the statistics.
class AppRemote {
 public:
  AppRemote() {
    server.http().Post(R"(/+mcp)", [this](const httplib::Request& req, httplib::Response& res) {
      if (failing) {
        res.status = 502;
        res.set_content("Bad Gateway", "text/html");
        return;
      }
      auto message = nlohmann::json::parse(req.body, nullptr, false);
      if (message.is_object() && message.value("method", "") == "initialize") {
        res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})", "application/json");
      } else {
        res.status = 202;
      }
    });
    server.http().Get(R"(/+api/stats)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"articles":{"topics":8,"projects":3},"skills":{"total":5},"news":{"latest_date":"2025-07-30"}})",
                      "application/json");
    });
  }

  std::atomic<bool> failing{false};
  test::ScriptedServer server;
};

const std::string kTokenService = "com.zornik.wistmoor-auth";
const std::string kAccessAccount = kTokenService + ".access_token";

// An unsigned access token for the user, valid for a day.
std::string tokenFor(const std::string& email) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch());
  nlohmann::json claims = {{"email", email}, {"sub", "user-1"}, {"exp", exp.count()}};
  return encodeBase64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + encodeBase64Url(claims.dump()) + ".signature";
}

// Stored where WistmoorAuth looks.
bool storeTokenFor(const std::string& email) { return test::storeSecret(kTokenService, kAccessAccount, tokenFor(email)); }

std::unique_ptr<test::ChildProcess> startApp(const AppRemote& remote) {
  auto info = std::filesystem::path(std::getenv("HOME")) / "tray-app-info.json";
  std::ofstream(info) << nlohmann::json{{"KEYCLOAK_ISSUER", remote.server.url("/realms/wistmoor")},
                                        {"MCP_SERVER_URL", remote.server.url()}}
                             .dump();
  auto env = desktopEnv();
  env.push_back("WISTMOOR_AUTH_INFO=" + info.string());
  return std::make_unique<test::ChildProcess>(
      std::vector<std::string>{std::string(std::getenv("WISTMOOR_BIN_DIR")) + "/WistmoorAuth"}, env);
}

// The header and the server row as the panel shows them; empty when the
// menu does not answer.
std::pair<std::string, std::string> headerAndServerRow(const QString& service) {
  std::pair<std::string, std::string> shown;
  for (const LayoutItem& item : layoutOf(service)) {
    std::string label = shownLabel(item);
    if (shown.first.empty()) shown.first = label;
    if (label.starts_with("  MCP Server")) shown.second = label;
  }
  return shown;
}

class TrayAppTest : public TrayTest {
 protected:
  void TearDown() override {
    test::unlockKeyring();
    test::clearSecret(kTokenService, kAccessAccount);
  }
};

// The keyring daemon hangs (stopped) for a minute across a health tick: the
// menu keeps answering at once with what it showed, and once the keyring is
// back the check runs and the menu shows its outcome.
TEST_F(TrayAppTest, AStoppedKeyringLeavesTheMenuAnsweringAndTheStateRightAfterwards) {
  AppRemote remote;
  ASSERT_TRUE(storeTokenFor("mei@example.org"));
  QElapsedTimer sinceLaunch;
  sinceLaunch.start();
  auto app = startApp(remote);
  QString service = waitForItem(app->pid(), 15s);
  ASSERT_FALSE(service.isEmpty()) << app->stderrText();
  const std::pair<std::string, std::string> green{"Wistmoor — mei@example.org", "  MCP Server 連線正常"};
  ASSERT_TRUE(spinUntil([&] { return headerAndServerRow(service) == green; }, 20s)) << app->stderrText();
  ASSERT_LT(sinceLaunch.elapsed(), 50'000) << "too slow to stop the keyring before the first tick";

  // From now on the server fails; only a check that runs can tell.
  remote.failing = true;
  qint64 slowest = 0;
  int calls = 0;
  {
    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    QElapsedTimer stoppedFor;
    stoppedFor.start();
    while (stoppedFor.elapsed() < 60'000 || sinceLaunch.elapsed() < 65'000) {
      QElapsedTimer call;
      call.start();
      auto shown = headerAndServerRow(service);
      slowest = std::max(slowest, call.elapsed());
      ++calls;
      EXPECT_EQ(shown, green) << "the last state, while the keyring says nothing";
      spinFor(250ms);
    }
  }
  std::cout << "menu during the stopped keyring: " << calls << " calls, slowest " << slowest << " ms\n";
  EXPECT_LT(slowest, 200);

  const std::pair<std::string, std::string> unreachable{"Wistmoor — mei@example.org", "  MCP Server 無法連線"};
  EXPECT_TRUE(spinUntil([&] { return headerAndServerRow(service) == unreachable; }, 60s))
      << headerAndServerRow(service).second;
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait(15s), 0) << app->stderrText();
}

// The longest the menu took to answer over `duration`, asked every 250 ms.
qint64 slowestMenuAnswer(const QString& service, std::chrono::milliseconds duration) {
  qint64 slowest = 0;
  QElapsedTimer asking;
  asking.start();
  while (asking.elapsed() < duration.count()) {
    QElapsedTimer call;
    call.start();
    layoutOf(service);
    slowest = std::max(slowest, call.elapsed());
    spinFor(250ms);
  }
  return slowest;
}

// Launching and signing out both ask the keyring; with the daemon hung
// neither may hold up the icon or the menu. Once it answers again the menu
// shows the user, and then the sign-out, which has removed the token.
TEST_F(TrayAppTest, LaunchAndSignOutOnAStoppedKeyringLeaveTheMenuAnswering) {
  AppRemote remote;
  ASSERT_TRUE(storeTokenFor("mei@example.org"));
  std::unique_ptr<test::ChildProcess> app;
  QString service;
  {
    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    app = startApp(remote);
    // A keyring call waits up to 25 s for its answer: the icon must not.
    service = waitForItem(app->pid(), 10s);
    ASSERT_FALSE(service.isEmpty()) << app->stderrText();
    EXPECT_LT(slowestMenuAnswer(service, 3s), 200);
  }
  const std::pair<std::string, std::string> green{"Wistmoor — mei@example.org", "  MCP Server 連線正常"};
  ASSERT_TRUE(spinUntil([&] { return headerAndServerRow(service) == green; }, 20s))
      << headerAndServerRow(service).first << app->stderrText();

  {
    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    int logout = idOf(layoutOf(service), "登出");
    ASSERT_GE(logout, 0);
    clickItem(service, logout);
    EXPECT_LT(slowestMenuAnswer(service, 3s), 200);
    EXPECT_EQ(headerAndServerRow(service).first, "Wistmoor — mei@example.org")
        << "the token is still stored until the keyring answers";
  }
  EXPECT_TRUE(spinUntil([&] { return headerAndServerRow(service).first == "Wistmoor"; }, 20s))
      << headerAndServerRow(service).first << app->stderrText();
  EXPECT_EQ(test::lookupSecret(kTokenService, kAccessAccount), std::nullopt);
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait(15s), 0) << app->stderrText();
}

// A keyring still locked at launch reads as signed out; once the user
// unlocks it the menu shows them at once, and the check follows.
TEST_F(TrayAppTest, AMenuStartedOnALockedKeyringShowsTheUserAsSoonAsItIsUnlocked) {
  AppRemote remote;
  ASSERT_TRUE(storeTokenFor("mei@example.org"));
  test::OpenUnlockDialog dialog;
  ASSERT_TRUE(dialog.open());
  ASSERT_TRUE(test::lockKeyring());

  auto app = startApp(remote);
  QString service = waitForItem(app->pid(), 15s);
  ASSERT_FALSE(service.isEmpty()) << app->stderrText();
  ASSERT_TRUE(spinUntil([&] { return headerAndServerRow(service).first == "Wistmoor"; }, 20s));

  ASSERT_TRUE(test::unlockKeyring());
  // The next health tick is most of a minute away.
  const std::pair<std::string, std::string> green{"Wistmoor — mei@example.org", "  MCP Server 連線正常"};
  EXPECT_TRUE(spinUntil([&] { return headerAndServerRow(service) == green; }, 10s))
      << headerAndServerRow(service).first << app->stderrText();
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait(15s), 0) << app->stderrText();
}

class DiscardingLog final : public LineLog {
 public:
  void writeLine(std::string_view) override {}
};

// An HTTP server on 127.0.0.1 that keeps nothing of what it is asked (the
// scripted server of the other tests records every request).
class ForgetfulServer {
 public:
  ForgetfulServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ForgetfulServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& http() { return server_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The app's background tasks run on Qt's pool, whose idle threads end after
// 30 s: each renewal (every 240 s) meets a new thread, with the GLib main
// context that Qt's dispatcher made for it and that nobody runs. The day's
// keyring calls run the same way, each on a Qt thread of its own.
class OnNewQtThreads final : public SecretStore {
 public:
  explicit OnNewQtThreads(SecretStore& store) : store_(store) {}
  Status remove(const std::string& service, const std::string& account) override {
    return onNewThread([&] { return store_.remove(service, account); });
  }
  Status replace(const SecretItem& item) override { return onNewThread([&] { return store_.replace(item); }); }
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override {
    return onNewThread([&] { return store_.find(service, account); });
  }

 private:
  template <class Call>
  static auto onNewThread(const Call& call) -> decltype(call()) {
    std::optional<decltype(call())> outcome;
    std::unique_ptr<QThread> thread(QThread::create([&] { outcome.emplace(call()); }));
    thread->start();
    thread->wait();
    return std::move(*outcome);
  }

  SecretStore& store_;
};

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A compressed day on the manual clock: 1,440 health checks, 360 renewals
// and 144 statistics fetches through the real core and the session's
// keyring, each rebuild drawn into the menu the real tray shows. Whatever
// a check, a renewal or a rebuild left behind would pile up; the heap and
// the open descriptors end the day where they were after the first hour.
// The remote side counts and keeps nothing, so that the figures are the
// application's.
TEST_F(TrayTest, ADayOfChecksRenewalsAndRebuildsEndsWithTheHeapAndDescriptorsOfTheFirstHour) {
  std::atomic<int> mcpPosts{0}, statsGets{0}, renewals{0};
  ForgetfulServer remote;
  const std::string renewed = nlohmann::json{{"access_token", tokenFor("mei@example.org")},
                                             {"refresh_token", "R1"},
                                             {"token_type", "Bearer"}}
                                  .dump();
  remote.http().Post(R"(/+mcp)", [&](const httplib::Request&, httplib::Response& res) {
    ++mcpPosts;
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})", "application/json");
  });
  remote.http().Get(R"(/+api/stats)", [&](const httplib::Request&, httplib::Response& res) {
    ++statsGets;
    res.set_content(R"({"articles":{"topics":8,"projects":3},"skills":{"total":5},"news":{"latest_date":"2025-07-30"}})",
                    "application/json");
  });
  remote.http().Post("/realms/wistmoor/protocol/openid-connect/token",
                     [&](const httplib::Request&, httplib::Response& res) {
                       ++renewals;
                       res.set_content(renewed, "application/json");
                     });
  auto infoPath = std::filesystem::path(std::getenv("HOME")) / "day-info.json";
  std::ofstream(infoPath) << nlohmann::json{{"KEYCLOAK_ISSUER", remote.url("/realms/wistmoor")},
                                            {"MCP_SERVER_URL", remote.url()}}
                                 .dump();

  test::ManualEventLoop loop;
  LibsecretStore libsecret;
  OnNewQtThreads secrets{libsecret};
  KeychainHelper keychain{secrets};
  keychain.setAccessToken(tokenFor("mei@example.org"));
  keychain.setRefreshToken("R1");
  InfoDictionary info(infoPath);
  DiscardingLog log;
  NotificationCenter center;
  test::RecordingBrowser browser;
  test::RecordingNotifier notifier{loop};
  test::FeedingRegistrar registrar;
  BrowserAuthSession authSession{browser, loop};
  auto push = PushManager::create({keychain, info, loop, notifier, registrar, log});
  auto oauth = OAuthManager::create({keychain, info, loop, authSession, notifier, center, push, log});
  DesktopBrowser desktop;
  DBusNotifier trayNotifier(desktop, log);
  QtStatusItem item(trayNotifier);
  ASSERT_TRUE(spinUntil([&] { return item.isShown(); }, 10s));

  auto controller = StatusBarController::create({keychain, info, loop, center, oauth, item, log});
  oauth->scheduleTokenRefresh();
  loop.settle();
  auto minutes = [&](int count) {
    for (int minute = 0; minute < count; ++minute) {
      loop.advance(60s);
      // What the rebuilds left for Qt's loop: old rows, the exporter's updates.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  };
  minutes(60);
  const std::size_t afterFirstHour = heapInUse();
  const int descriptorsAfterFirstHour = openDescriptors();
  minutes(23 * 60);
  const std::size_t afterDay = heapInUse();
  const int descriptorsAfterDay = openDescriptors();

  EXPECT_EQ(mcpPosts, 2 * (1 + 1440));
  EXPECT_EQ(renewals, 360);
  EXPECT_EQ(statsGets, 1 + 144);
  EXPECT_EQ(controller->mcpServerReachable(), true);
  ASSERT_FALSE(item.menu()->actions().isEmpty());
  EXPECT_EQ(shownText(item.menu()->actions().front()).value_or("").toStdString(),
            "Wistmoor — mei@example.org");
  const long long grown = static_cast<long long>(afterDay) - static_cast<long long>(afterFirstHour);
  std::cout << "heap in use after the first hour: " << afterFirstHour / 1024 << " KiB; after the day: "
            << afterDay / 1024 << " KiB; grown " << grown / 1024 << " KiB\n";
  EXPECT_LT(grown, 300 * 1024);
  // 345 renewals after the first hour: anything kept per renewal shows.
  std::cout << "open descriptors after the first hour: " << descriptorsAfterFirstHour
            << "; after the day: " << descriptorsAfterDay << "\n";
  EXPECT_LE(descriptorsAfterDay, descriptorsAfterFirstHour + 3);

  controller.reset();
  oauth->logout();
  loop.settle();
  std::filesystem::remove(infoPath);
}

// Opening a notification, with a real notification server (dunst) and the
// desktop's real URL handling (xdg-open), whose https handler here records
// what it is given.
// Makes a recording program the desktop's handler of http and https URLs
// (xdg-open as on GNOME); returns the file where it writes each URL.
std::filesystem::path recordOpenedUrls() {
  auto dir = std::filesystem::path(std::getenv("HOME")) / "opened-urls";
  std::filesystem::create_directories(dir);
  auto opened = dir / "opened.txt";
  std::filesystem::remove(opened);
  auto recorder = dir / "record-url";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  ::chmod(recorder.c_str(), 0755);
  auto applications = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "url-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  for (const char* scheme : {"x-scheme-handler/https", "x-scheme-handler/http"})
    EXPECT_EQ(test::runCommand({"xdg-mime", "default", "url-recorder.desktop", scheme}).status, 0);
  return opened;
}

std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(TrayTest, OpeningANotificationShowsItsUrlOnlyWhenItIsAUrl) {
  auto opened = recordOpenedUrls();

  test::ChildProcess dunst({"dunst"}, desktopEnv());
  ASSERT_TRUE(spinUntil(
      [] { return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"); },
      10s))
      << dunst.stderrText();

  DesktopBrowser browser;
  test::RecordingLog log;
  DBusNotifier notifier(browser, log);
  auto readOpened = [&] { return readLines(opened); };
  struct Case {
    const char* name;
    nlohmann::json userInfo;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https URL", {{"url", "https://wistmoor.example/news?id=7&lang=zh-TW"}}, true},
      {"http on this machine", {{"url", "http://127.0.0.1:8080/news"}}, true},
      {"http elsewhere", {{"url", "http://wistmoor.example/news"}}, false},
      {"a local file", {{"url", "file:///etc/passwd"}}, false},
      {"a program's own scheme", {{"url", "wistmoor-auth://callback?code=c"}}, false},
      {"a number", {{"url", 42}}, false},
      {"a text that is no URL", {{"url", "not a url"}}, false},
      {"no url", nlohmann::json::object(), false},
  };
  size_t expectedOpened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier.add({std::string("case-") + c.name, "Wistmoor", "新文章", c.userInfo});
    ASSERT_TRUE(spinUntil([] { return test::runCommand({"dunstctl", "count", "displayed"}).out == "1\n"; }, 5s));
    // The user opens the newest notification (a click on it does the same).
    ASSERT_EQ(test::runCommand({"dunstctl", "action", "0"}).status, 0);
    if (c.opens) {
      ++expectedOpened;
      ASSERT_TRUE(spinUntil([&] { return readOpened().size() == expectedOpened; }, 10s));
      EXPECT_EQ(readOpened().back(), c.userInfo["url"].get<std::string>());
    } else {
      spinFor(1500ms);
      EXPECT_EQ(readOpened().size(), expectedOpened);
    }
    test::runCommand({"dunstctl", "close-all"});
    ASSERT_TRUE(spinUntil([] { return test::runCommand({"dunstctl", "count", "displayed"}).out == "0\n"; }, 5s));
  }
  // Each URL that is not a web page was named once, and nothing else.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[Notification] not opened, only https (or http on this machine) is: "
                             "http://wistmoor.example/news",
                             "[Notification] not opened, only https (or http on this machine) is: file:///etc/passwd",
                             "[Notification] not opened, only https (or http on this machine) is: "
                             "wistmoor-auth://callback?code=c"}));
}

// Quitting while a sign-in's code exchange waits on the network: the task
// finishes with everything it uses still there (an AddressSanitizer build
// of the program, where scripts/test.sh made one, reports any use after
// free), or, when the network is slower than the quit allows, the program
// ends without tearing anything down under the task.
TEST_F(TrayTest, QuitDuringACodeExchangeEndsCleanly) {
  const char* asanDir = std::getenv("WISTMOOR_ASAN_BIN_DIR");
  std::string program = asanDir && std::filesystem::exists(std::string(asanDir) + "/WistmoorAuth")
                            ? std::string(asanDir) + "/WistmoorAuth"
                            : std::string(std::getenv("WISTMOOR_BIN_DIR")) + "/WistmoorAuth";
  if (program.find("asan") == std::string::npos)
    std::cout << "note: no AddressSanitizer build (WISTMOOR_ASAN_BIN_DIR); running " << program << "\n";
  const std::string service = "com.zornik.wistmoor-auth";
  auto opened = recordOpenedUrls();

  for (auto replyDelay : {1000ms, 8000ms}) {
    SCOPED_TRACE("token reply after " + std::to_string(replyDelay.count()) + " ms");
    std::filesystem::remove(opened);
    std::atomic<bool> exchangeArrived{false};
    test::ScriptedServer server;
    server.http().Post("/realms/wistmoor/protocol/openid-connect/token",
                       [&](const httplib::Request&, httplib::Response& res) {
                         exchangeArrived = true;
                         std::this_thread::sleep_for(replyDelay);
                         res.set_content(R"({"access_token":"a.b.c","refresh_token":"r","token_type":"Bearer"})",
                                         "application/json");
                       });
    auto info = std::filesystem::path(std::getenv("HOME")) / "quit-info.json";
    std::ofstream(info) << nlohmann::json{{"KEYCLOAK_ISSUER", server.url("/realms/wistmoor")},
                                          {"MCP_SERVER_URL", server.url()}}
                               .dump();

    auto env = desktopEnv();
    env.push_back("WISTMOOR_AUTH_INFO=" + info.string());
    env.push_back("XDG_CURRENT_DESKTOP=GNOME");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    test::ChildProcess app({program, "--login"}, env);
    ASSERT_TRUE(spinUntil([&] { return !readLines(opened).empty(); }, 15s)) << app.stderrText();
    // The callback carries the state the sign-in sent, as the provider's does.
    const std::string authorization = readLines(opened).front();
    const auto at = authorization.find("&state=");
    ASSERT_NE(at, std::string::npos) << authorization;
    const std::string state = authorization.substr(at + 7, authorization.find('&', at + 7) - (at + 7));
    test::ChildProcess handler({program, "wistmoor-auth://callback?code=abc&state=" + state}, env);
    ASSERT_EQ(handler.wait(10s), 0) << handler.stderrText();
    ASSERT_TRUE(spinUntil([&] { return exchangeArrived.load(); }, 10s)) << app.stderrText();

    ASSERT_FALSE(waitForItem(app.pid()).isEmpty()) << "no icon in the tray";
    QElapsedTimer quitting;
    quitting.start();
    ::kill(app.pid(), SIGTERM);
    // The icon leaves the tray at once, not when the task is done.
    EXPECT_TRUE(spinUntil([&] { return registeredItemOf(app.pid()).isEmpty(); }, 1500ms))
        << "the icon stays while the program waits for its task";
    EXPECT_EQ(app.wait(15s), 0) << app.stderrText();
    EXPECT_LT(quitting.elapsed(), 8000);
    EXPECT_EQ(app.stderrText().find("AddressSanitizer"), std::string::npos) << app.stderrText();
    // The quick exchange ended its work (the tokens stored); the slow one
    // was left behind.
    EXPECT_EQ(test::lookupSecret(service, service + ".access_token"),
              replyDelay < 3s ? std::optional<std::string>("a.b.c") : std::nullopt);
    server.http().stop();
    test::clearSecret(service, service + ".access_token");
    test::clearSecret(service, service + ".refresh_token");
  }
}

}  // namespace
}  // namespace wistmoor
