/*
 * Compares a bundle on disk with the index of what it should contain and lists where they differ.
 * The index is first turned into lookup tables, then a walk by descriptor passes every entry it
 * meets to one check, which marks the listed ones as seen. Whatever stays unmarked afterwards is
 * reported as missing. With firstOnly set, the first difference ends the work, which is why the
 * inner functions return a "stop" flag.
 */
#include "stage/tree_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QHash>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <functional>

#include "release/archive_entries.h"

namespace vantle {
namespace {

using Difference = TreeDifference::Kind;

}  // namespace

QString treeDifferenceWords(Difference kind) {
    switch (kind) {
        case Difference::missing:
            return QStringLiteral("없음");
        case Difference::unlisted:
            return QStringLiteral("목록에 없음");
        case Difference::notFolder:
            return QStringLiteral("폴더가 아님");
        case Difference::notFile:
            return QStringLiteral("파일이 아님");
        case Difference::notLink:
            return QStringLiteral("링크가 아님");
        case Difference::size:
            return QStringLiteral("크기");
        case Difference::mode:
            return QStringLiteral("권한");
        case Difference::linkTarget:
            return QStringLiteral("링크 대상");
        case Difference::unreadable:
            return QStringLiteral("읽을 수 없음");
        case Difference::unverified:
            return QStringLiteral("내용이 확인되지 않음");
        case Difference::codeSignature:
            return QStringLiteral("코드 서명");
    }
    // Reached only by a value that no case names; without a default, compilers can warn when a new
    // kind lacks its words.
    return {};
}

// Each entry yields at most one difference from check, the first test that fails: a file with both
// a wrong size and a wrong mode is reported for its size.
std::vector<TreeDifference> compareTreeWithIndex(const FileIndex& index, const QString& bundlePath,
                                                 const QString& bundleName, const TreeComparison& how) {
    using Kind = FileIndexEntry::Kind;
    const QString prefix = bundleName + QLatin1Char('/');
    QHash<QString, std::size_t> expected;
    QSet<QString> implied;
    for (std::size_t i = 0; i < index.entries.size(); ++i) expected.insert(index.entries[i].path, i);
    // Folders the index does not list but its paths need: "A.app/Contents/x" implies "A.app" and
    // "A.app/Contents". They must exist as folders, but their modes are not compared.
    for (const FileIndexEntry& entry : index.entries)
        for (qsizetype slash = entry.path.indexOf(QLatin1Char('/')); slash > 0;
             slash = entry.path.indexOf(QLatin1Char('/'), slash + 1))
            if (!expected.contains(entry.path.left(slash))) implied.insert(entry.path.left(slash));
    if (!expected.contains(bundleName)) implied.insert(bundleName);

    std::vector<TreeDifference> differences;
    // Unlisted entries are kept apart so that differences in listed ones come first in the result.
    std::vector<TreeDifference> extra;
    std::vector<char> seen(index.entries.size(), 0);
    QSet<QString> impliedSeen;
    // Records a difference and returns whether to stop; without firstOnly that is false, and the
    // comparison carries on.
    const auto differs = [&](const QString& path, Difference kind) {
        differences.push_back({path, kind, treeDifferenceWords(kind)});
        return how.firstOnly;
    };

    // One entry, seen through its folder's descriptor; true: stop here.
    const auto check = [&](const QString& path, int at, const char* name, const struct stat& status) -> bool {
        const auto found = expected.constFind(path);
        if (found == expected.constEnd()) {
            if (implied.contains(path) && S_ISDIR(status.st_mode)) {
                impliedSeen.insert(path);
                return false;
            }
            // Without firstOnly an unlisted folder is still walked, so everything inside it is
            // reported too.
            extra.push_back({path, Difference::unlisted, treeDifferenceWords(Difference::unlisted)});
            return how.firstOnly;
        }
        seen[*found] = 1;
        const FileIndexEntry& entry = index.entries[*found];
        // 07777 keeps the set-user-id, set-group-id and sticky bits beside the permissions, so a
        // stray one counts as a mode difference.
        const mode_t mode = status.st_mode & 07777;
        switch (entry.kind) {
            case Kind::folder: {
                if (!S_ISDIR(status.st_mode)) return differs(path, Difference::notFolder);
                const mode_t wanted = installedFolderMode(mode_t(entry.mode));
                // The shared bits must be there all together or not at all: with wanted 0755 and
                // sharedFolderBits 02020, 0755 and 02775 pass but 0775 does not.
                if (mode != wanted && mode != (wanted | how.sharedFolderBits)) return differs(path, Difference::mode);
                break;
            }
            case Kind::file:
                if (!S_ISREG(status.st_mode)) return differs(path, Difference::notFile);
                if (status.st_size != entry.size) return differs(path, Difference::size);
                if (mode != installedFileMode(mode_t(entry.mode))) return differs(path, Difference::mode);
                // verified runs parallel to index.entries. When it is not set, a file passes on
                // type, size and mode alone.
                if (how.verified && !(*how.verified)[*found]) return differs(path, Difference::unverified);
                break;
            case Kind::link: {
                if (!S_ISLNK(status.st_mode)) return differs(path, Difference::notLink);
                char target[4096];
                const ssize_t length = ::readlinkat(at, name, target, sizeof target);
                // readlinkat adds no terminating zero, so the length it returns bounds the bytes;
                // a failure (-1) is caught before that length is used.
                if (length < 0 || QFile::decodeName(QByteArray(target, length)) != entry.linkTarget)
                    return differs(path, Difference::linkTarget);
                break;
            }
        }
        return false;
    };
    // Down the tree by descriptor: each entry looked at once, relative to its open folder,
    // never through a link.
    const std::function<bool(int, const QString&)> walk = [&](int folder, const QString& path) -> bool {
        // On success the listing owns the descriptor and closedir closes it; on failure it is
        // still ours to close. As walk recurses, one folder stays open for each level of depth.
        DIR* listing = ::fdopendir(folder);
        if (!listing) {
            ::close(folder);
            return differs(path, Difference::unreadable);
        }
        bool stop = false;
        while (!stop) {
            // readdir returns null both at the end and on an error; only an errno cleared
            // beforehand tells them apart.
            errno = 0;
            const dirent* item = ::readdir(listing);
            if (!item) {
                if (errno != 0) stop = differs(path, Difference::unreadable);
                break;
            }
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
            const QString child = path + QLatin1Char('/') + QFile::decodeName(item->d_name);
            struct stat status {};
            if (::fstatat(::dirfd(listing), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                stop = differs(child, Difference::unreadable);
                break;
            }
            stop = check(child, ::dirfd(listing), item->d_name, status);
            // The status comes from the entry itself, so a link to a folder is not S_ISDIR and is
            // never descended into.
            if (stop || !S_ISDIR(status.st_mode)) continue;
            // Should the folder be replaced by a link after the status was read, O_NOFOLLOW makes
            // this open fail and the entry is reported as unreadable.
            const int inner = ::openat(::dirfd(listing), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            stop = inner < 0 ? differs(child, Difference::unreadable) : walk(inner, child);
        }
        ::closedir(listing);
        return stop;
    };

    // The bundle folder itself, then what lies in it.
    bool stopped = false;
    const QByteArray top = QFile::encodeName(bundlePath);
    struct stat topStatus {};
    if (::lstat(top.constData(), &topStatus) != 0) {
        stopped = differs(bundleName, Difference::missing);
    } else {
        // The top folder is opened by bundlePath but looked up as bundleName, so its name on disk
        // may differ from the one in the index.
        stopped = check(bundleName, AT_FDCWD, top.constData(), topStatus);
        if (!stopped && S_ISDIR(topStatus.st_mode)) {
            const int fd = ::open(top.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            stopped = fd < 0 ? differs(bundleName, Difference::unreadable) : walk(fd, bundleName);
        }
    }
    if (stopped) {
        // Only firstOnly gets here. If an unlisted entry caused the stop, differences is still
        // empty and the finding lies in extra.
        if (differences.empty()) differences = std::move(extra);
        return differences;
    }
    // Without firstOnly, a missing folder is reported along with each listed entry below it, in
    // index order.
    for (std::size_t i = 0; i < index.entries.size(); ++i)
        if (!seen[i] && differs(index.entries[i].path, Difference::missing)) return differences;
    // implied is a hash set, so these come in no fixed order.
    for (const QString& folder : implied)
        if (!impliedSeen.contains(folder) && differs(folder, Difference::missing)) return differences;
    differences.insert(differences.end(), extra.begin(), extra.end());
    return differences;
}

}  // namespace vantle
