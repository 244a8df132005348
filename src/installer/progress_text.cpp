#include "installer/progress_text.h"

#include <charconv>

namespace vantle {

QString fmtBytes(std::int64_t bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral("B");
    if (bytes < 1024 * 1024) return QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral("KB");
    return QString::number(double(bytes) / 1024 / 1024, 'f', 1) + QStringLiteral("MB");
}

QString formatFraction(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    QString out = QString::fromLatin1(text, int(result.ptr - text));
    if (!out.contains(QLatin1Char('.'))) out += QStringLiteral(".0");
    return out;
}

}  // namespace vantle
