#include "shared/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "shared/failures.h"
#include "shared/logger.h"

namespace vantle {

bool makeFolders(const QByteArray& path) {
    if (::mkdir(path.constData(), 0755) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const qsizetype slash = path.lastIndexOf('/');
    if (slash <= 0 || !makeFolders(path.left(slash))) return false;
    return ::mkdir(path.constData(), 0755) == 0 || errno == EEXIST;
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

int openFolder(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void visitFolders(int parent, const char* name, int (*open)(int, const char*), const std::function<void(int)>& visit) {
    const int fd = open ? open(parent, name) : openFolder(parent, name);
    if (fd < 0) return;
    visit(fd);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
            visitFolders(::dirfd(dir), entry->d_name, open, visit);
    }
    ::closedir(dir);
}

// A folder its owner may not write or enter (a bundle shipped with a 0555 or 0 folder)
// cannot be emptied: each folder of the tree gets owner rwx, top down. What is not ours
// stays as it is, and the removal then names it.
int openForRemoval(int parent, const char* name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, kFlags);
    struct stat info {};
    if (fd < 0 && errno == EACCES && ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && ::fchmodat(parent, name, (info.st_mode & 07777) | S_IRWXU, 0) == 0)
        fd = ::openat(parent, name, kFlags);  // one that could not even be read
    return fd;
}

}  // namespace

void forEachFolder(const QByteArray& path, const std::function<void(int fd)>& visit,
                   int (*open)(int parent, const char* name)) {
    visitFolders(AT_FDCWD, path.constData(), open, visit);
}

QString nearestExistingFolder(const QString& path) {
    QString existing = path;
    while (!QFileInfo(existing).isDir() && QFileInfo(existing).path() != existing)
        existing = QFileInfo(existing).path();
    return existing;
}

void removeTree(const QString& path) {
    const std::filesystem::path target(QFile::encodeName(path).toStdString());
    std::error_code code;
    // remove_all removes a link itself, never its target.
    std::filesystem::remove_all(target, code);
    if (code == std::errc::permission_denied) {
        code.clear();
        forEachFolder(
            QFile::encodeName(path),
            [](int fd) {
                struct stat info {};
                if (::fstat(fd, &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU)
                    (void)::fchmod(fd, (info.st_mode & 07777) | S_IRWXU);
            },
            &openForRemoval);
        std::filesystem::remove_all(target, code);
    }
    if (code) throw FileSystemFailure(QString::fromStdString(code.message()), path);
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
