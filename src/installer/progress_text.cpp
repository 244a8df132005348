#include "installer/progress_text.h"

#include <QLocale>

namespace vantle {

QString fmtBytes(std::int64_t bytes) {
    // The unit is picked before rounding, so 1048575 bytes read 1024.0KB, not 1.0MB. MB is the
    // largest unit: 2 GiB read 2048.0MB.
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral("B");
    if (bytes < 1024 * 1024) return QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral("KB");
    return QString::number(double(bytes) / 1024 / 1024, 'f', 1) + QStringLiteral("MB");
}

QString formatFraction(double value) {
    // Qt's shortest round-trip form; std::to_chars for double needs macOS 13.3.
    QString out = QString::number(value, 'f', QLocale::FloatingPointShortest);
    // A whole number comes out without a point: 1 becomes 1.0, while 0.25 stays as it is.
    if (!out.contains(QLatin1Char('.'))) out += QStringLiteral(".0");
    return out;
}

}  // namespace vantle
