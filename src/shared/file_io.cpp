#include "shared/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/vfs.h>
#endif

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "shared/failures.h"
#include "shared/logger.h"
#include "shared/test_hooks.h"

namespace vantle {

bool makeFolders(const QByteArray& path, int at) {
    if (::mkdirat(at, path.constData(), 0755) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const qsizetype slash = path.lastIndexOf('/');
    if (slash <= 0 || !makeFolders(path.left(slash), at)) return false;
    return ::mkdirat(at, path.constData(), 0755) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemFailure(file.errorString(), path);
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw FileSystemFailure(file.errorString(), path);
    return bytes;
}

namespace {

std::atomic<std::int64_t> flushCalls{0};
std::atomic<std::int64_t> flushMicroseconds{0};

// A bench compares a run with flushes against one without (test builds only).
bool flushesWithheld() {
    static const bool withheld = featureWithheld("durability");
    return withheld;
}

// One flush more, begun at start, in flushCount(); errno as the flush left it.
void counted(std::chrono::steady_clock::time_point start) {
    const int error = errno;
    flushCalls.fetch_add(1, std::memory_order_relaxed);
    flushMicroseconds.fetch_add(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count(),
        std::memory_order_relaxed);
    errno = error;
}

bool timedFlush(int fd, [[maybe_unused]] bool toDrive) {
    if (flushesWithheld()) return true;
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
#ifdef Q_OS_MACOS
    // Either may be refused by a file system that lacks it: fsync is then the most there is.
    done = ::fcntl(fd, toDrive ? F_FULLFSYNC : F_BARRIERFSYNC) != -1 || ::fsync(fd) == 0;
#else
    done = ::fsync(fd) == 0;
#endif
    counted(start);
    return done;
}

}  // namespace

bool flushFile(int fd) { return timedFlush(fd, false); }

bool flushToDrive(int fd) { return timedFlush(fd, true); }

void flushFolder(int fd, const QString& shownAs) {
    if (!flushToDrive(fd)) throwErrno(QStringLiteral("cannot flush the folder"), shownAs);
}

FlushWay flushWayFor([[maybe_unused]] int fd) {
#ifdef Q_OS_LINUX
    constexpr long kFuseMagic = 0x65735546;
    struct statfs status {};
    if (::fstatfs(fd, &status) == 0 && long(status.f_type) == kFuseMagic) return FlushWay::eachFile;
    return FlushWay::wholeFileSystem;
#else
    return FlushWay::eachFile;
#endif
}

void startWriteBack([[maybe_unused]] int fd) {
#ifdef Q_OS_LINUX
    if (!flushesWithheld()) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool flushFileSystem([[maybe_unused]] int fd) {
#ifdef Q_OS_LINUX
    if (flushesWithheld()) return true;
    const auto start = std::chrono::steady_clock::now();
    const bool done = ::syncfs(fd) == 0;
    counted(start);
    return done;
#else
    errno = ENOTSUP;
    return false;
#endif
}

FlushCount flushCount() { return {flushCalls.load(), flushMicroseconds.load()}; }

void replaceFile(const QString& path, const QByteArray& bytes) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray fresh = target + ".new";
    // The file a crash left beside it is this program's own: made anew, never written through.
    if (::unlink(fresh.constData()) != 0 && errno != ENOENT) throwErrno(QStringLiteral("cannot remove"), path);
    struct stat existing {};
    const mode_t mode = ::stat(target.constData(), &existing) == 0 ? (existing.st_mode & 0777) : 0644;
    const int fd = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throwErrno(QStringLiteral("cannot create"), QFile::decodeName(fresh));
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes.constData(), bytes.size()) && flushToDrive(fd);
    const int error = errno;
    if (::close(fd) != 0 && ok) ok = false;
    if (!ok) {
        ::unlink(fresh.constData());
        errno = error;
        throwErrno(QStringLiteral("cannot write"), QFile::decodeName(fresh));
    }
    if (::rename(fresh.constData(), target.constData()) != 0) {
        const int renameError = errno;
        ::unlink(fresh.constData());
        errno = renameError;
        throwErrno(QStringLiteral("cannot rename"), path);
    }
    flushFolderOf(path);
}

void flushFolderOf(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno(QStringLiteral("cannot open the folder"), folder);
    const bool flushed = flushToDrive(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    if (!flushed) throwErrno(QStringLiteral("cannot flush the folder"), folder);
}

void flushBelow(int at, const QString& shownAs, bool files) {
    // Opened anew, not dup'ed: a copy would share the offset another listing left at the end.
    const int listed = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0) ::close(listed);
        throwErrno(QStringLiteral("cannot list the folder"), shownAs);
    }
    std::vector<QByteArray> names;
    while (const dirent* entry = ::readdir(listing))
        if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const QByteArray& name : names) {
        const QString where = shownAs + QLatin1Char('/') + QFile::decodeName(name);
        struct stat status {};
        if (::fstatat(at, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            throwErrno(QStringLiteral("cannot read"), where);
        // A link lives in its folder's entries.
        if (!S_ISDIR(status.st_mode) && !(files && S_ISREG(status.st_mode))) continue;
        const int fd =
            ::openat(at, name.constData(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(status.st_mode) ? O_DIRECTORY : 0));
        if (fd < 0) throwErrno(QStringLiteral("cannot open"), where);
        try {
            if (S_ISDIR(status.st_mode)) flushBelow(fd, where, files);
            if (!flushFile(fd)) throwErrno(QStringLiteral("cannot flush"), where);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
}

void flushTree(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno(QStringLiteral("cannot open the folder"), path);
    try {
        if (flushWayFor(fd) == FlushWay::wholeFileSystem) {
            if (!flushFileSystem(fd)) throwErrno(QStringLiteral("cannot flush the file system"), path);
        } else {
            flushBelow(fd, path, true);
            flushFolder(fd, path);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void removeFileDurably(const QString& path) {
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        if (errno == ENOENT) return;
        throwErrno(QStringLiteral("cannot remove"), path);
    }
    flushFolderOf(path);
}

namespace {

int openFolder(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void visitFolders(int parent, const char* name, const std::function<void(int)>& visit) {
    const int fd = openFolder(parent, name);
    if (fd < 0) return;
    visit(fd);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) visitFolders(::dirfd(dir), entry->d_name, visit);
    }
    ::closedir(dir);
}

// A folder its owner may not write or enter (a bundle shipped with a 0555 or 0 folder)
// cannot be emptied: it gets owner rwx, when it is ours. Never through a link: the mode
// is changed on the folder opened without following one (on Linux through its O_PATH
// descriptor; on macOS, fchmodat with AT_SYMLINK_NOFOLLOW never follows one either).
bool giveOwnerAccessAt(int parent, const char* name) {
#ifdef __linux__
    const int fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool done = false;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        done = ::chmod(self.constData(), (info.st_mode & 07777) | S_IRWXU) == 0;
    }
    ::close(fd);
    return done;
#else
    struct stat info {};
    return ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() &&
           ::fchmodat(parent, name, (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

int openForRemoval(int parent, const char* name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, kFlags);
    if (fd < 0 && errno == EACCES && giveOwnerAccessAt(parent, name)) fd = ::openat(parent, name, kFlags);
    if (fd < 0) return fd;
    // Entered but not writable: its entries could not be removed.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmod(fd, (info.st_mode & 07777) | S_IRWXU);
    return fd;
}

// The names in an open folder; read whole before any is removed (some file systems skip
// entries when a folder changes while it is read).
std::vector<QByteArray> namesIn(int fd) {
    std::vector<QByteArray> names;
    const int copy = ::dup(fd);  // closedir closes what it was given
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0) ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// Removes the entry name of the open folder parent, a folder with all it holds, by
// descriptor all the way down: nothing is opened, changed or removed through a path
// another user could swap. Gives 0, or the first errno met.
int removeEntryAt(int parent, const char* name, const std::function<bool()>& stop) {
    if (stop && stop()) return ECANCELED;
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    const int fd = openForRemoval(parent, name);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    int first = 0;
    // Rounds until empty or stuck: entries may appear while it runs.
    for (int round = 0; round < 3; ++round) {
        const std::vector<QByteArray> names = namesIn(fd);
        if (names.empty()) break;
        for (const QByteArray& entry : names)
            if (const int error = removeEntryAt(fd, entry.constData(), stop); error && !first) first = error;
        if (first) break;
    }
    ::close(fd);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = errno;
    return first;
}

}  // namespace

void forEachFolder(const QByteArray& path, const std::function<void(int fd)>& visit) {
    visitFolders(AT_FDCWD, path.constData(), visit);
}

QString nearestExistingFolder(const QString& path) {
    QString existing = path;
    while (!QFileInfo(existing).isDir() && QFileInfo(existing).path() != existing)
        existing = QFileInfo(existing).path();
    return existing;
}

void removeTree(const QString& path, const std::function<bool()>& stop) {
    // The folder holding it is the caller's to trust (the root, the cache); from there on,
    // descriptors only.
    QString clean = path;
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/'))) clean.chop(1);
    const QFileInfo info(clean);
    const int parent = ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        if (errno == ENOENT) return;
        throwErrno(QStringLiteral("cannot open the folder"), info.path());
    }
    const int error = removeEntryAt(parent, QFile::encodeName(info.fileName()).constData(), stop);
    ::close(parent);
    if (error) throw FileSystemFailure(QString::fromLocal8Bit(std::strerror(error)), path);
}

void removeLeftovers(const QStringList& paths, const QString& removed, const QString& failed) {
    for (const QString& path : paths) {
        try {
            removeTree(path);
            log(removed + path);
        } catch (const std::exception& error) {
            log(failed, error);
        }
    }
}

void safeDelete(const QString& file) {
    try {
        if (QFileInfo(file).isFile()) QFile::remove(file);
    } catch (...) {
    }
}

void safeDeleteDir(const QString& dir) {
    try {
        if (QFileInfo(dir).isDir()) removeTree(dir);
    } catch (...) {
    }
}

bool sameFileContents(const QString& a, const QString& b) {
    QFile first(a), second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) || first.size() != second.size())
        return false;
    while (!first.atEnd())
        if (first.read(1 << 20) != second.read(1 << 20)) return false;
    return true;
}

}  // namespace vantle
