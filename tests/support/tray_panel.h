// The tray panel of the desktop session (scripts/session.sh --desktop) as
// the tray tests see it: the status item and its menu read over D-Bus the
// way the panel gets them, clicks sent the same way, the panel stopped and
// started, and the fixture that starts from a running panel.
#pragma once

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

namespace wistmoor::test {

using namespace std::chrono_literals;

inline const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

inline std::string display();

// On the session's display: the test opens URLs through the desktop, which
// Qt does only on a real platform.
inline void app() {
  static int argc = 1;
  static char name[] = "app_tray_tests";
  static char* argv[] = {name, nullptr};
  // The initializer runs once, on the first call, and sets the environment before the constructor,
  // which is when Qt picks its platform. QApplication keeps references to argc and argv, so they
  // are static too. Qt allows one application per process: a program that calls app() must not
  // also call coreApplication().
  static auto* instance = [] {
    ::setenv("DISPLAY", display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return new QApplication(argc, argv);
  }();
  (void)instance;
}

inline std::string display() {
  const char* d = std::getenv("WISTMOOR_TEST_DISPLAY");
  return d ? d : "";
}

inline std::vector<std::string> desktopEnv() { return {"DISPLAY=" + display(), "QT_QPA_PLATFORM=xcb", "NO_AT_BRIDGE=1"}; }

inline std::string hostProgram() { return std::string(std::getenv("WISTMOOR_BIN_DIR")) + "/../tests/tray_menu_host"; }

// One menu item as the panel gets it.
struct LayoutItem {
  int id = 0;
  QVariantMap properties;
  std::vector<LayoutItem> children;
};

// Reads one node of a GetLayout reply, (ia{sv}av). Each child comes wrapped in a variant that
// holds the same structure, so the operator calls itself for it. The reads must keep this order,
// with each begin matched by its end.
inline const QDBusArgument& operator>>(const QDBusArgument& arg, LayoutItem& item) {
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
inline std::string shownLabel(const LayoutItem& item) {
  const QString label = item.properties.value("label").toString();
  QString shown;
  // A lone "_" matches neither branch and is dropped, also at the very end, where the bounds check
  // keeps label[i + 1] in range. "a__b_c" comes out as "a_bc".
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

// Writes the item in the same form as describe(const MenuRow&), so that the menu received and the
// rows expected can be compared as text. Children are not included.
inline std::string describe(const LayoutItem& item) {
  if (item.properties.value("type").toString() == "separator") return "---";
  std::string line = shownLabel(item);
  // DBusMenu may leave out a property that has its default value, so a missing "enabled" means
  // true.
  if (!item.properties.value("enabled", true).toBool()) line += " [disabled]";
  const QDBusArgument shortcut = item.properties.value("shortcut").value<QDBusArgument>();
  if (item.properties.contains("shortcut")) {
    // The shortcut is a list of key combinations, each a list of key names: [["Control","Q"]] adds
    // " <Control+Q>".
    QList<QStringList> keys;
    shortcut >> keys;
    for (const QStringList& combo : keys) line += " <" + combo.join('+').toStdString() + ">";
  }
  if (item.properties.contains("icon-data")) line += " (icon)";
  return line;
}

// The suffixes and their order must stay the same as for a LayoutItem, or waitForLayout() cannot
// match rows that have them. A keyEquivalent of "q" gives " <Control+Q>".
inline std::string describe(const MenuRow& row) {
  if (row.kind == MenuRowKind::Separator) return "---";
  std::string line = row.text();
  if (!row.enabled) line += " [disabled]";
  if (!row.keyEquivalent.empty()) line += " <Control+" + std::string(1, char(std::toupper(row.keyEquivalent[0]))) + ">";
  if (row.symbol) line += " (icon)";
  return line;
}

inline std::vector<std::string> describe(const MenuRows& rows) {
  std::vector<std::string> lines;
  for (const MenuRow& row : rows) lines.push_back(describe(row));
  return lines;
}

// Blocks for at most two seconds without running the test's event loop. An error or a timeout
// gives an invalid QVariant, which the conversions below turn into an empty list, an empty path or
// false.
inline QVariant getProperty(const QString& service, const QString& path, const QString& interface, const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
  get << interface << name;
  QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
  return reply.isValid() ? reply.value().variant() : QVariant();
}

// The host's status item, as registered with the tray: its bus name.
inline QString registeredItemOf(pid_t pid) {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  for (const QString& entry :
       getProperty(kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisteredStatusNotifierItems").toStringList()) {
    // Cuts an object path off the entry: ":1.42/StatusNotifierItem" becomes ":1.42". The process
    // id the bus reports for that name then picks the program's own item out of the tray.
    QString service = entry.section('/', 0, 0);
    if (bus->servicePid(service).value() == static_cast<uint>(pid)) return service;
  }
  return {};
}

inline QString waitForItem(pid_t pid, std::chrono::milliseconds limit = 10s) {
  QString service;
  spinUntil(
      [&] {
        service = registeredItemOf(pid);
        return !service.isEmpty();
      },
      limit);
  return service;
}

inline std::vector<LayoutItem> layoutOf(const QString& service) {
  QString menuPath =
      getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu").value<QDBusObjectPath>().path();
  if (menuPath.isEmpty()) return {};
  QDBusMessage call = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
  // Parent 0 is the root, depth -1 asks for every level, and the empty list asks for all
  // properties.
  call << 0 << -1 << QStringList();
  QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return {};
  LayoutItem root;
  reply.arguments()[1].value<QDBusArgument>() >> root;
  return root.children;
}

inline std::vector<std::string> describe(const std::vector<LayoutItem>& items) {
  std::vector<std::string> lines;
  for (const LayoutItem& item : items) lines.push_back(describe(item));
  return lines;
}

// The menu as the panel shows it, once it equals the expected rows (or
// whatever it is when the limit passes, for the failure message).
inline std::vector<LayoutItem> waitForLayout(const QString& service, const MenuRows& rows) {
  std::vector<LayoutItem> layout;
  // The limit is checked only between rounds, and a round can block for two calls of two seconds
  // each, so a silent menu may hold this past five seconds.
  spinUntil(
      [&] {
        layout = layoutOf(service);
        return describe(layout) == describe(rows);
      },
      5s);
  return layout;
}

// The colour of an item's icon: its most opaque pixel.
inline QColor iconColor(const LayoutItem& item) {
  QImage image = QImage::fromData(item.properties.value("icon-data").toByteArray());
  // Starts fully transparent, and stays so when the data is missing or cannot be decoded. Of
  // equally opaque pixels the first one counts.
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

inline std::vector<IconImage> iconImages(const QVariant& pixmaps) {
  std::vector<IconImage> images;
  // Must be const: that selects the QDBusArgument overloads that read, while the non-const ones
  // are for writing.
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
inline std::pair<int, int> lumaRange(const QVariant& pixmaps) {
  int darkest = 255, lightest = 0;
  for (const IconImage& image : iconImages(pixmaps)) {
    const QByteArray& argb = image.argb;
    for (qsizetype i = 0; i + 3 < argb.size(); i += 4) {
      if (uchar(argb[i]) < 230) continue;
      // The casts matter where char is signed: 0xFF would count as -1. The weights add up to 1000,
      // so white gives 255 and pure red 299 * 255 / 1000 = 76.
      int luma = (299 * uchar(argb[i + 1]) + 587 * uchar(argb[i + 2]) + 114 * uchar(argb[i + 3])) / 1000;
      darkest = std::min(darkest, luma);
      lightest = std::max(lightest, luma);
    }
  }
  return {darkest, lightest};
}

inline bool sameRgb(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
         std::abs(a.blue() - b.blue()) <= 3;
}

inline void clickItem(const QString& service, int id) {
  QDBusMessage event = QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "Event");
  // The method takes its data as a variant, hence the QDBusVariant inside the QVariant, and its
  // timestamp as an unsigned int. The reply is not looked at, so a click shows only by its effect.
  event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  QDBusConnection::sessionBus().call(event, QDBus::Block, 2000);
}

inline int idOf(const std::vector<LayoutItem>& layout, const std::string& label) {
  for (const LayoutItem& item : layout)
    if (shownLabel(item) == label) return item.id;
  return -1;
}

inline bool panelRunning() {
  // The watcher's name alone is not enough: the panel counts as running once a host has registered
  // with the watcher to display the items.
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(kWatcher).value() &&
         getProperty(kWatcher, "/StatusNotifierWatcher", kWatcher, "IsStatusNotifierHostRegistered").toBool();
}

inline bool stopPanel() {
  test::ChildProcess quit({"xfce4-panel", "--quit"}, desktopEnv());
  quit.wait(10s);
  // The quit command only asks the panel to go, so its end is not the panel's. The released name
  // is, and it also gives true when no panel was running.
  return spinUntil([] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(kWatcher).value(); },
                   10s);
}

// Started apart from the test, so that it outlives it; the session ends it.
inline bool startPanel() {
  // setsid and the trailing "&" detach the panel from the shell, and the redirections keep it from
  // holding the test's output open after the test has ended.
  test::runCommand({"sh", "-c",
                    "DISPLAY='" + display() +
                        "' NO_AT_BRIDGE=1 setsid xfce4-panel --disable-wm-check >/dev/null 2>&1 &"});
  return spinUntil(panelRunning, 15s);
}

inline KnowledgeStats figures() { return {1234, 56, 7, ""}; }

// The counterpart of stateOf() in tray_menu_host.cc. The keys must be the same there, because a
// field whose key is missing silently keeps its default; unset optionals are left out for that
// reason.
inline nlohmann::json stateJson(const StatusMenuState& s) {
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
  // The display is checked before app(), because QApplication ends the process when it cannot
  // connect to one. The result of startPanel() is not needed, as the assertion asks again. The
  // panel is left running for later tests.
  void SetUp() override {
    if (display().empty()) GTEST_SKIP() << "needs the desktop session (scripts/session.sh --desktop)";
    app();
    if (!panelRunning()) startPanel();
    ASSERT_TRUE(panelRunning());
  }

  std::unique_ptr<test::ChildProcess> startHost() {
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{hostProgram()}, desktopEnv());
  }

  // "shown" means the host has replaced its menu; the panel may still lag behind, which
  // waitForLayout() covers. Clicks print to the same output, so an unread "action" line would be
  // taken for the reply. A failed assertion ends only this method, not the test.
  void show(test::ChildProcess& host, const StatusMenuState& state) {
    host.write(stateJson(state).dump() + "\n");
    auto line = host.readLine(5s);
    ASSERT_EQ(line.value_or(""), "shown") << host.stderrText();
  }
};

}  // namespace wistmoor::test
