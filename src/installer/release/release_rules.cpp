/*
 * Decides which names can serve as one path component and how two versions order. compareVersions
 * splits each version at its first dash, lets the cores decide where they differ, and only then
 * looks at the pre-releases. isOrderedVersion is a separate test of form: compareVersions does not
 * call it and gives an order for other text too.
 */
#include "release/release_rules.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <optional>

namespace vantle {
namespace {

int sign(int order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

// Empty for text that is not a number or does not fit in 64 bits; the comparisons below then treat
// that component as text.
std::optional<qulonglong> number(const QString& text) {
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

int compareCores(const QString& a, const QString& b) {
    const QStringList x = a.split(QLatin1Char('.')), y = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        // The shorter core is padded with zeros, so 2.0 equals 2.0.0; 1.10 comes after 1.9 because
        // 10 and 9 compare as numbers.
        const QString p = x.value(i, QStringLiteral("0")), q = y.value(i, QStringLiteral("0"));
        const std::optional<qulonglong> m = number(p), n = number(q);
        const int order = m && n ? (*m < *n ? -1 : *m > *n ? 1 : 0) : QString::compare(p, q);
        if (order != 0) return sign(order);
    }
    return 0;
}

int comparePreReleases(const QString& a, const QString& b) {
    const QStringList x = a.split(QLatin1Char('.')), y = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::min(x.size(), y.size()); ++i) {
        const std::optional<qulonglong> m = number(x[i]), n = number(y[i]);
        int order = 0;
        if (m && n)
            order = *m < *n ? -1 : *m > *n ? 1 : 0;
        else if (m || n)
            order = m ? -1 : 1;  // numbers before text
        else
            order = QString::compare(x[i], y[i]);
        if (order != 0) return sign(order);
    }
    // The shared identifiers are equal here, so their count decides: beta against beta.1 gives 1 -
    // 2, thus -1.
    return sign(int(x.size() - y.size()));
}

}  // namespace

bool isPlainName(const QString& value) {
    const bool control =
        std::any_of(value.begin(), value.end(), [](QChar c) { return c.unicode() < 0x20 || c == QChar(0x7f); });
    return !value.isEmpty() && !value.contains(QLatin1Char('/')) && !value.contains(QLatin1Char('\\')) && !control &&
           value != QStringLiteral(".") && value != QStringLiteral("..");
}

bool isOrderedVersion(const QString& version) {
    // Numbers of at most 18 digits, so every one compares as a number.
    static const QRegularExpression form(
        QStringLiteral("^[0-9]{1,18}(\\.[0-9]{1,18})*(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$"));
    return form.match(version).hasMatch();
}

int compareVersions(const QString& a, const QString& b) {
    const qsizetype dashA = a.indexOf(QLatin1Char('-')), dashB = b.indexOf(QLatin1Char('-'));
    // Without a dash the index is -1, for which left returns the whole text, so the version is all
    // core.
    if (const int order = compareCores(a.left(dashA), b.left(dashB)); order != 0) return order;
    if (dashA < 0 || dashB < 0) return dashA < 0 ? (dashB < 0 ? 0 : 1) : -1;
    return comparePreReleases(a.mid(dashA + 1), b.mid(dashB + 1));
}

}  // namespace vantle
