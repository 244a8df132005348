/*
 * Validates raw bytes as UTF-8 in one forward pass, makes control characters in text visible, and
 * formats byte counts for people. The functions share no state and do not call each other.
 */
#include "shared/text.h"

#include <algorithm>

namespace vantle {

bool isValidUtf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            // Reached by a continuation byte with no lead (80 to BF), by C0 and C1, which could
            // only begin overlong forms, and by F5 to FF.
            return false;
        }
        // Must come before p[1] and p[2] are read: for a final E2 82, end - p is 2 and extra is 2,
        // so the cut-off sequence is refused.
        if (end - p <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += extra + 1;
    }
    return true;
}

QString escapeControls(const QString& text) {
    const auto isControl = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
    // Text without controls is returned as it came, with no new string built.
    if (std::none_of(text.begin(), text.end(), isControl)) return text;
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!isControl(c)) {
            out += c;
        } else if (c == QLatin1Char('\n')) {
            out += QStringLiteral("\\n");
        } else if (c == QLatin1Char('\r')) {
            out += QStringLiteral("\\r");
        } else if (c == QLatin1Char('\t')) {
            out += QStringLiteral("\\t");
        } else {
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        }
    }
    return out;
}

QString fmtBytes(std::int64_t bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral("B");
    // The unit is chosen before rounding: 1536 gives "1.5KB", and 1048575, one byte short of the
    // next unit, gives "1024.0KB".
    if (bytes < 1024 * 1024) return QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral("KB");
    return QString::number(double(bytes) / 1024 / 1024, 'f', 1) + QStringLiteral("MB");
}

}  // namespace vantle
