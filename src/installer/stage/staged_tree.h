// The one writer of a staged tree, for the extraction and the delta alike: every entry is
// written relative to the staging folder's descriptor (never its name in the root, which
// other users may swap), files are new (never written through one we did not create),
// and links and folder modes come last, so nothing is written through a link and a
// read-only folder is filled before it is closed.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <mutex>
#include <utility>
#include <vector>

#include "shared/file_io.h"

namespace vantle {

class StagedTree {
public:
    // fd: the staging folder, held open by the caller for the tree's life; shownAs: its
    // path, for messages only.
    StagedTree(int fd, QString shownAs);

    int fd() const { return fd_; }
    const QString& shownAs() const { return shownAs_; }
    // "<shownAs>/<relative>", for messages.
    QString where(const QByteArray& relative) const;

    // A folder and every folder above it; its own mode is set by finish(). Any thread.
    // Throws FileSystemFailure.
    void addFolder(const QByteArray& relative, mode_t mode);
    // A new file (O_EXCL, O_NOFOLLOW, 0600 until the caller sets its mode), the folders
    // above it made first; the caller writes and closes it. Any thread. Throws
    // FileSystemFailure.
    int createFile(const QByteArray& relative, int access) const;
    // The same where the caller made the folders, without throwing: -1 with errno (EEXIST:
    // already written).
    int tryCreateFile(const QByteArray& relative, int access) const;
    // The folders above relative (for a file another call creates in place, a clone).
    void makeFoldersAbove(const QByteArray& relative) const;
    // A symbolic link made by finish(). Any thread.
    void addLink(const QByteArray& relative, const QByteArray& target);
    // Makes a file written into the tree durable (flushFile) where the tree is flushed file
    // by file (file_io.h, FlushWay); its writer calls it before closing it. Any thread.
    // Throws FileSystemFailure; trySealFile gives false with errno instead.
    void sealFile(int fd, const QByteArray& relative) const;
    bool trySealFile(int fd) const;

    // The links, each in its folder opened component by component without following a
    // link (so a link among them cannot carry another out of the tree), then the folders'
    // modes, each set on the folder opened, never through a link in its place. Once, after
    // every file is written. Throws FileSystemFailure.
    void finish();
    // The whole tree durable before anything moves it into place: one flush of the file
    // system where that is the way, else every folder (and every file, with filesToo:
    // files another writer made), the staging folder last. Last, after finish() and
    // anything else that adds entries. Throws FileSystemFailure.
    void makeDurable(bool filesToo);

private:
    int fd_;
    QString shownAs_;
    FlushWay flushWay_;
    std::mutex mutex_;
    std::vector<std::pair<QByteArray, mode_t>> folderModes_;
    std::vector<std::pair<QByteArray, QByteArray>> links_;
};

}  // namespace vantle
