/*
 * Loads a compiled-in SVG by name and turns it into an icon in one colour, painted at two scales.
 * An empty name, an unopened resource or an invalid SVG gives a null icon.
 */
#include "app/linux/menu_symbols.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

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
  // SourceIn keeps the alpha already painted, so soft edges survive the recolouring.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  painter.end();
  // Set after painting: set earlier, the painter would use logical units and a full-side rectangle
  // would overshoot at scale 2.
  pixmap.setDevicePixelRatio(scale);
  return pixmap;
}

}  // namespace

QIcon menuSymbolIcon(const std::string& name, const QColor& color) {
  QFile file(QStringLiteral(":/symbols/") + QString::fromStdString(name) + QStringLiteral(".svg"));
  if (name.empty() || !file.open(QIODevice::ReadOnly)) return {};
  QSvgRenderer svg(file.readAll());
  if (!svg.isValid()) return {};
  QIcon icon;
  for (qreal scale : {1.0, 2.0}) {
    QPixmap pixmap = drawSymbol(svg, color, scale);
    icon.addPixmap(pixmap, QIcon::Normal);
    // Without its own pixmap, Qt would derive a greyed one.
    icon.addPixmap(pixmap, QIcon::Disabled);
    icon.addPixmap(pixmap, QIcon::Active);
  }
  return icon;
}

}  // namespace wistmoor
