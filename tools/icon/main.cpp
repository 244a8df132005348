// vantle-icon ICONSET_DIR: the installer bundle's icon, drawn from the emblem at build
// time as an iconset (icon_16x16.png … icon_512x512@2x.png), which iconutil turns into
// the .icns on macOS.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

#include "app/emblem.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vantle-icon ICONSET_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    for (const int points : {16, 32, 128, 256, 512}) {
        for (const int scale : {1, 2}) {
            const int pixels = points * scale;
            QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            // The window's dark square, with the margin and rounding of a macOS app icon.
            const QRectF tile =
                QRectF(0, 0, pixels, pixels).adjusted(pixels * 0.1, pixels * 0.1, -pixels * 0.1, -pixels * 0.1);
            QPainterPath rounded;
            rounded.addRoundedRect(tile, tile.width() * 0.225, tile.width() * 0.225);
            painter.fillPath(rounded, QColor(0x11, 0x11, 0x11));
            vantle::paintEmblem(
                painter,
                tile.adjusted(tile.width() * 0.18, tile.width() * 0.18, -tile.width() * 0.18, -tile.width() * 0.18),
                Qt::white);
            painter.end();
            const QString name = scale == 1 ? QStringLiteral("icon_%1x%1.png").arg(points)
                                            : QStringLiteral("icon_%1x%1@2x.png").arg(points);
            if (!image.save(dir + QLatin1Char('/') + name)) {
                std::fprintf(stderr, "vantle-icon: cannot write %s\n", qPrintable(dir + QLatin1Char('/') + name));
                return 1;
            }
        }
    }
    return 0;
}
