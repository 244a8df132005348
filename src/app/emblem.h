// The installer's emblem, a filled hexagonal grid of circles: drawn on screen and into
// the bundle's icon at build time.
#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace vantle {

// Paints the emblem to fill the square inside bounds (19 dots, rings 0..2 of a hex lattice).
void paintEmblem(QPainter& painter, const QRectF& bounds, const QColor& colour);

}  // namespace vantle
