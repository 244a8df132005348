#include "release/archive_entries.h"

#if defined(__linux__)
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <sys/acl.h>
#endif

#include <algorithm>

namespace vantle {

bool isSafeEntryPath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
    return !path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

bool isInlineMacMetadata(const QString& path) {
    if (path.startsWith(QStringLiteral("__MACOSX/"))) return false;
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
    return parts.join(QLatin1Char('/')).normalized(QString::NormalizationForm_D).toCaseFolded();
}

bool EntryNames::add(const QString& path, bool folder) {
    const QString key = entryKey(path);
    if (const auto it = seen_.constFind(key); it != seen_.constEnd()) return folder && *it;
    seen_.insert(key, folder);
    return true;
}

QStringList refusedModeProblems(mode_t mode, const QString& path) {
    QStringList problems;
    if (mode & S_ISUID) problems << QStringLiteral("a set-user-id entry: %1").arg(path);
    if (mode & S_ISGID) problems << QStringLiteral("a set-group-id entry: %1").arg(path);
    if (mode & S_IWOTH) problems << QStringLiteral("a world-writable entry: %1").arg(path);
    return problems;
}

bool removeAccessList(int fd) {
#if defined(__linux__)
    // Asked first: the kernel reports success for removing a list that is not there.
    bool removed = false;
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"})
        if (::fgetxattr(fd, name, nullptr, 0) > 0 && ::fremovexattr(fd, name) == 0) removed = true;
    return removed;
#elif defined(__APPLE__)
    acl_t present = acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
    if (!present) return false;
    acl_free(present);
    acl_t empty = acl_init(0);
    if (!empty) return false;
    const bool removed = acl_set_fd_np(fd, empty, ACL_TYPE_EXTENDED) == 0;
    acl_free(empty);
    return removed;
#else
    (void)fd;
    return false;
#endif
}

}  // namespace vantle
