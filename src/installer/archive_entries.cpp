#include "installer/archive_entries.h"

#include <algorithm>

namespace vantle {

bool isSafeEntryPath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
    // Whole parts are compared: "a/../b" is refused, while "a..b/c" passes.
    return !path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

bool isInlineMacMetadata(const QString& path) {
    if (path.startsWith(QStringLiteral("__MACOSX/"))) return false;
    // Skipping empty parts lets a folder's trailing slash through: "a/._b/" yields "._b", not an
    // empty last part.
    return path.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty).startsWith(QStringLiteral("._"));
}

bool isSequesteredMacMetadata(const QString& path) {
    return path == QStringLiteral("__MACOSX") || path.startsWith(QStringLiteral("__MACOSX/"));
}

bool holdsMacMetadata(const QString& path) {
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::any_of(parts.begin(), parts.end(), [](const QString& part) {
        return part.startsWith(QStringLiteral("._")) || part == QStringLiteral("__MACOSX");
    });
}

QString entryKey(const QString& path) {
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    // "./App//Read.TXT" becomes "app/read.txt", the same key as "app/README.txt" would not be.
    return parts.join(QLatin1Char('/')).normalized(QString::NormalizationForm_D).toCaseFolded();
}

bool EntryNames::add(const QString& path, bool folder) {
    const QString key = entryKey(path);
    // A refused entry leaves the stored kind as it was: after a file "a", a folder "A" is refused
    // and the key still counts as a file.
    if (const auto it = seen_.constFind(key); it != seen_.constEnd()) return folder && *it;
    seen_.insert(key, folder);
    return true;
}

QStringList refusedModeProblems(mode_t mode, const QString& path) {
    QStringList problems;
    // The tests are independent, so mode 04757 gives two problems, set-user-id and world-writable.
    if (mode & S_ISUID) problems << QStringLiteral("a set-user-id entry: %1").arg(path);
    if (mode & S_ISGID) problems << QStringLiteral("a set-group-id entry: %1").arg(path);
    if (mode & S_IWOTH) problems << QStringLiteral("a world-writable entry: %1").arg(path);
    return problems;
}

}  // namespace vantle
