/*
 * Compares a bundle on disk with its file index and returns the paths that differ, each with a
 * short reason. A walk from the bundle folder down checks what is there and marks index entries as
 * seen; the entries left unmarked are then reported as missing. Parent folders that the index
 * names only within longer paths must exist as folders, but their modes are not compared. Unlisted
 * paths are gathered apart and put last.
 */
#include "installer/tree_check.h"

#include <sys/stat.h>

#include <QFile>
#include <QHash>
#include <QSet>
#include <filesystem>
#include <system_error>

#include "installer/archive_entries.h"

namespace vantle {

std::vector<TreeDifference> compareTreeWithIndex(const FileIndex& index, const QString& bundlePath,
                                                 const QString& bundleName, const TreeComparison& how) {
    namespace fs = std::filesystem;
    using Kind = FileIndexEntry::Kind;
    // Found paths are rebuilt from bundleName, so the folder at bundlePath may have another name
    // on disk.
    const QString prefix = bundleName + QLatin1Char('/');
    QHash<QString, std::size_t> expected;
    QSet<QString> implied;
    for (std::size_t i = 0; i < index.entries.size(); ++i) expected.insert(index.entries[i].path, i);
    // An entry App/Contents/data gives App and App/Contents, less those with entries of their own.
    for (const FileIndexEntry& entry : index.entries)
        for (qsizetype slash = entry.path.indexOf(QLatin1Char('/')); slash > 0;
             slash = entry.path.indexOf(QLatin1Char('/'), slash + 1))
            if (!expected.contains(entry.path.left(slash))) implied.insert(entry.path.left(slash));
    // An index without any slash in its paths, such as an empty one, adds no parents above.
    if (!expected.contains(bundleName)) implied.insert(bundleName);

    std::vector<TreeDifference> differences;
    std::vector<TreeDifference> extra;
    std::vector<char> seen(index.entries.size(), 0);
    QSet<QString> impliedSeen;
    // The result tells the caller whether to stop.
    const auto differs = [&](const QString& path, const QString& what) {
        differences.push_back({path, what});
        return how.firstOnly;
    };

    // The bundle folder itself, then what lies in it.
    const fs::path top(QFile::encodeName(bundlePath).toStdString());
    const auto check = [&](const QString& path, const fs::path& where) -> bool {  // true: stop
        // Looks at a link itself, so one pointing at a folder does not pass for a folder.
        struct stat status {};
        if (::lstat(where.c_str(), &status) != 0) return differs(path, QStringLiteral("읽을 수 없음"));
        const auto found = expected.constFind(path);
        if (found == expected.constEnd()) {
            if (implied.contains(path) && S_ISDIR(status.st_mode)) {
                impliedSeen.insert(path);
                return false;
            }
            extra.push_back({path, QStringLiteral("목록에 없음")});
            return how.firstOnly;
        }
        // Marked before the comparisons, so a path that is present but wrong is not also reported
        // as missing.
        seen[*found] = 1;
        const FileIndexEntry& entry = index.entries[*found];
        const mode_t mode = status.st_mode & 07777;
        switch (entry.kind) {
            case Kind::folder: {
                if (!S_ISDIR(status.st_mode)) return differs(path, QStringLiteral("폴더가 아님"));
                const mode_t wanted = installedFolderMode(mode_t(entry.mode));
                // The shared bits count all together or not at all: with wanted 0755 and bits
                // 02020, 0755 and 02775 pass but 0775 does not.
                if (mode != wanted && mode != (wanted | how.sharedFolderBits))
                    return differs(path, QStringLiteral("권한"));
                break;
            }
            case Kind::file:
                if (!S_ISREG(status.st_mode)) return differs(path, QStringLiteral("파일이 아님"));
                if (status.st_size != entry.size) return differs(path, QStringLiteral("크기"));
                if (mode != installedFileMode(mode_t(entry.mode))) return differs(path, QStringLiteral("권한"));
                // Contents are not read here; verified, when given, needs a flag for each index
                // position.
                if (how.verified && !(*how.verified)[*found])
                    return differs(path, QStringLiteral("내용이 확인되지 않음"));
                break;
            case Kind::link: {
                if (!S_ISLNK(status.st_mode)) return differs(path, QStringLiteral("링크가 아님"));
                std::error_code linkError;
                // The stored text is compared and not resolved, so a dangling link with the right
                // text passes.
                const fs::path target = fs::read_symlink(where, linkError);
                if (linkError || QFile::decodeName(QByteArray::fromStdString(target.native())) != entry.linkTarget)
                    return differs(path, QStringLiteral("링크 대상"));
                break;
            }
        }
        return false;
    };

    bool stopped = check(bundleName, top);
    struct stat topStatus {};
    // The iterator would follow a link given as its starting folder, so only a real folder is
    // walked.
    if (!stopped && ::lstat(top.c_str(), &topStatus) == 0 && S_ISDIR(topStatus.st_mode)) {
        std::error_code error;
        fs::recursive_directory_iterator it(top, error);
        for (; !stopped && !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const QString path =
                prefix +
                QFile::decodeName(QByteArray::fromStdString(it->path().lexically_relative(top).generic_string()));
            stopped = check(path, it->path());
        }
        // A failed step also ends the loop; without this, an unreadable folder would look like the
        // end of the tree.
        if (error && !stopped) stopped = differs(bundleName, QStringLiteral("읽을 수 없음"));
    }
    if (stopped) {
        // Only firstOnly leads here, and an unlisted path stops the walk with differences still
        // empty.
        if (differences.empty()) differences = std::move(extra);
        return differences;
    }
    for (std::size_t i = 0; i < index.entries.size(); ++i)
        if (!seen[i] && differs(index.entries[i].path, QStringLiteral("없음"))) return differences;
    // QSet has no fixed order, so which of several missing folders firstOnly returns can vary.
    for (const QString& folder : implied)
        if (!impliedSeen.contains(folder) && differs(folder, QStringLiteral("없음"))) return differences;
    differences.insert(differences.end(), extra.begin(), extra.end());
    return differences;
}

}  // namespace vantle
