// The status item's icon and the menu's symbols in a real tray: by name once
// installed, as pixels that show on light and dark panels, at every size
// hosts draw, in the variant of the menu's colour scheme.
#include "tests/support/tray_app.h"
#include "tests/support/tray_panel.h"

namespace wistmoor {
namespace {

using namespace test;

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

}  // namespace
}  // namespace wistmoor
