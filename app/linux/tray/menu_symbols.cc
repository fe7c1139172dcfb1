#include "app/linux/tray/menu_symbols.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <map>
#include <utility>

namespace wistmoor {

namespace {

// The shapes are masks: whatever their own fill, the colour replaces it.
QPixmap drawSymbol(QSvgRenderer& svg, const QColor& color, qreal scale) {
  const int side = qRound(kMenuSymbolSize * scale);
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter, QRectF(0, 0, side, side));
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  painter.end();
  pixmap.setDevicePixelRatio(scale);
  return pixmap;
}

QIcon drawIcon(const std::string& name, const QColor& color) {
  QFile file(QStringLiteral(":/symbols/") + QString::fromStdString(name) + QStringLiteral(".svg"));
  if (name.empty() || !file.open(QIODevice::ReadOnly)) return {};
  QSvgRenderer svg(file.readAll());
  if (!svg.isValid()) return {};
  QIcon icon;
  for (qreal scale : {1.0, 2.0}) {
    QPixmap pixmap = drawSymbol(svg, color, scale);
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Disabled);
    icon.addPixmap(pixmap, QIcon::Active);
  }
  return icon;
}

// Icons drawn so far, by symbol and colour. The menu is rebuilt after every
// check; one icon per symbol and colour, reused, keeps the pixmaps that Qt
// scales and caches for an icon from piling up with every rebuild.
using IconCache = std::map<std::pair<std::string, QRgb>, QIcon>;

IconCache& iconCache() {
  static IconCache* cache = [] {
    auto* c = new IconCache;
    // Pixmaps go while the application still exists.
    qAddPostRoutine([] { iconCache().clear(); });
    return c;
  }();
  return *cache;
}

}  // namespace

QIcon menuSymbolIcon(const std::string& name, const QColor& color) {
  const auto key = std::make_pair(name, color.rgba());
  IconCache& cache = iconCache();
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  QIcon icon = drawIcon(name, color);
  cache.emplace(key, icon);
  return icon;
}

}  // namespace wistmoor
