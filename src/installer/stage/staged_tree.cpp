/*
 * Builds a folder tree below one open descriptor and makes it durable. Folders and files are
 * created at once, while links and folder modes are queued under the mutex until finish() applies
 * them. The flush way, picked once from the descriptor at construction, decides whether sealing a
 * file flushes it there and then or leaves that to makeDurable().
 */
#include "stage/staged_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "shared/failures.h"
#include "shared/file_io.h"

namespace vantle {
namespace {

// Closes the descriptor on every way out of a scope, a throw included; -1 is left alone, so a
// failed open can be handed over unchecked.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder that holds relative, reached from the tree's folder one component at a time,
// none of them a link; -1 with errno set when one is missing, is not a folder or is a link.
int openParent(int fd, const QByteArray& relative, QByteArray* leaf) {
    // "a/b/c" opens a, then b inside it, and leaves "c" in leaf; a path without a slash gives the
    // tree's folder itself.
    const QList<QByteArray> parts = relative.split('/');
    *leaf = parts.last();
    // The loop closes each folder once the next is open, so it must start from a duplicate or it
    // would close the tree's own descriptor.
    int at = ::dup(fd);
    for (qsizetype i = 0; at >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(at, parts[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return at;
}

// An archive names a folder with a slash at its end.
QByteArray withoutTrailingSlash(QByteArray path) {
    while (path.size() > 1 && path.endsWith('/')) path.chop(1);
    return path;
}

}  // namespace

StagedTree::StagedTree(int fd, QString shownAs) : fd_(fd), shownAs_(std::move(shownAs)), flushWay_(flushWayFor(fd)) {}

QString StagedTree::where(const QByteArray& relative) const {
    return shownAs_ + QLatin1Char('/') + QFile::decodeName(relative);
}

void StagedTree::makeFoldersAbove(const QByteArray& relative) const {
    const qsizetype slash = relative.lastIndexOf('/');
    // An entry at the top level has no slash (-1) and needs no folder made.
    if (slash > 0 && !makeFolders(relative.left(slash), fd_))
        throw FileSystemFailure(QStringLiteral("cannot create folder"), where(relative.left(slash)));
}

void StagedTree::addFolder(const QByteArray& relative, mode_t mode) {
    if (!makeFolders(relative, fd_)) throw FileSystemFailure(QStringLiteral("cannot create folder"), where(relative));
    const std::lock_guard lock(mutex_);
    // The slash has to go: "a/b/" would split into "a", "b" and "", so openParent would descend
    // into b itself and return an empty leaf.
    folderModes_.emplace_back(withoutTrailingSlash(relative), mode);
}

int StagedTree::createFile(const QByteArray& relative, int access) const {
    makeFoldersAbove(relative);
    const int file = tryCreateFile(relative, access);
    if (file < 0) throw FileSystemFailure(QStringLiteral("cannot create"), where(relative));
    return file;
}

int StagedTree::tryCreateFile(const QByteArray& relative, int access) const {
    return ::openat(fd_, relative.constData(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void StagedTree::addLink(const QByteArray& relative, const QByteArray& target) {
    const std::lock_guard lock(mutex_);
    links_.emplace_back(withoutTrailingSlash(relative), target);
}

void StagedTree::finish() {
    const std::lock_guard lock(mutex_);
    // Links go before the modes because creating one needs write permission in its folder, which a
    // mode such as 0555 would take away.
    for (const auto& [path, target] : links_) {
        makeFoldersAbove(path);
        QByteArray leaf;
        const int folder = openParent(fd_, path, &leaf);
        const FileCloser closer{folder};
        if (folder < 0 || ::symlinkat(target.constData(), folder, leaf.constData()) != 0)
            throw FileSystemFailure(QStringLiteral("cannot create link"), where(path));
    }
    for (const auto& [path, mode] : folderModes_) {
        QByteArray leaf;
        const int parent = openParent(fd_, path, &leaf);
        const FileCloser parentCloser{parent};
        const int folder =
            parent < 0 ? -1 : ::openat(parent, leaf.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const FileCloser closer{folder};
        if (folder < 0 || ::fchmod(folder, mode) != 0)
            throw FileSystemFailure(QStringLiteral("cannot set the mode"), where(path));
    }
    // Reached only when everything was applied; a throw above leaves both lists filled.
    links_.clear();
    folderModes_.clear();
}

void StagedTree::makeDurable(bool filesToo) {
    // This one flush also covers the files for which trySealFile only started the write-back.
    if (flushWay_ == FlushWay::wholeFileSystem) {
        if (!flushFileSystem(fd_)) throwErrno(QStringLiteral("cannot flush the file system"), shownAs_);
        return;
    }
    flushBelow(fd_, shownAs_, filesToo);
    flushFolder(fd_, shownAs_);
}

bool StagedTree::trySealFile(int fd) const {
    // Outside the file-by-file way, true means only that writing has begun; the file is not
    // durable until makeDurable() has run.
    if (flushWay_ == FlushWay::eachFile) return flushFile(fd);
    startWriteBack(fd);
    return true;
}

void StagedTree::sealFile(int fd, const QByteArray& relative) const {
    if (!trySealFile(fd)) throwErrno(QStringLiteral("cannot flush"), where(relative));
}

}  // namespace vantle
