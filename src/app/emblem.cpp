/*
 * Walks hexagonal grid coordinates around the centre of bounds and draws one dot per kept cell,
 * restoring the painter's state afterwards.
 */
#include "app/emblem.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace vantle {

void paintEmblem(QPainter& painter, const QRectF& bounds, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // Proportions of the 72-point original: 15 between neighbours, dots of radius 6.2.
    const double scale = std::min(bounds.width(), bounds.height()) / 72.0;
    const double pitch = 15.0 * scale;
    const double radius = 6.2 * scale;
    const QPointF centre = bounds.center();
    for (int q = -2; q <= 2; ++q) {
        for (int r = -2; r <= 2; ++r) {
            // Of the 25 pairs this drops the six beyond ring 2, such as q = 1, r = 2 with sum 3,
            // so a hexagon remains, not a rhombus.
            if (std::abs(q + r) > 2) continue;
            const QPointF at(centre.x() + pitch * (q + r / 2.0), centre.y() + pitch * std::sqrt(3.0) / 2.0 * r);
            painter.drawEllipse(at, radius, radius);
        }
    }
    painter.restore();
}

}  // namespace vantle
