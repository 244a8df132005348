// Plain file operations shared by the installer's modules: whole writes and reads,
// and deletions that never follow a link out of the tree being removed.
#pragma once

#include <fcntl.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <cstdint>
#include <functional>

namespace vantle {

// Writes all bytes, retrying interrupted and short writes; false on any other error
// (errno tells which).
bool writeAll(int fd, const char* data, qsizetype size);

// Every missing folder of path (relative to the open folder at, when given), made as a
// plain 0755 folder (several threads may make the same one); false with errno on failure.
// Safe only where no link can be on the way: a fresh folder of the caller's own while
// links are still to come.
bool makeFolders(const QByteArray& path, int at = AT_FDCWD);

// The whole file; throws FileSystemFailure.
QByteArray readWhole(const QString& path);
// Makes an open file's bytes and attributes (or a folder's entries) durable before what
// follows: fsync; on macOS F_BARRIERFSYNC, since plain fsync there neither reaches the
// drive's media nor orders what comes after. False with errno.
bool flushFile(int fd);
// Makes everything written so far durable on the drive itself: fsync; on macOS
// F_FULLFSYNC, which empties the drive's cache. False with errno.
bool flushToDrive(int fd);
// flushToDrive of an open folder; throws FileSystemFailure naming shownAs.
void flushFolder(int fd, const QString& shownAs);
// How a whole new tree is best made durable on the file system holding fd. Linux: one
// syncfs (measured on ext4: 0.3 s for 20,000 files where a flush of each took 3.5–4 s),
// except on FUSE, which does not pass syncfs on to the file system behind it; elsewhere
// (macOS): each file, with F_BARRIERFSYNC, the folders and one F_FULLFSYNC.
enum class FlushWay { eachFile, wholeFileSystem };
FlushWay flushWayFor(int fd);
// syncfs of the file system holding fd (Linux); false with errno elsewhere.
bool flushFileSystem(int fd);
// Starts writing an open file's bytes to the drive without waiting (Linux), so the one
// flush of the file system later finds most of them written; nothing elsewhere.
void startWriteBack(int fd);
// How many flushes this process made and how long they took, for the run's log line.
struct FlushCount {
    std::int64_t calls = 0;
    std::int64_t microseconds = 0;
};
FlushCount flushCount();

// Writes bytes to "<path>.new", flushed, renames it over path and flushes the folder: a
// crash, a power cut or a full disk leaves the old file or the new one, never a torn one,
// and once it returns the new one stays. Throws FileSystemFailure.
void replaceFile(const QString& path, const QByteArray& bytes);
// Makes the folder holding path, and so a rename into it, durable. Throws FileSystemFailure.
void flushFolderOf(const QString& path);
// Flushes every file and folder of the tree at path (links not followed), the top folder
// last, so a copy another program made is durable before it is renamed into place.
// Throws FileSystemFailure.
void flushTree(const QString& path);
// The same below an open folder (itself not flushed): every folder, and with files also
// every file. Throws FileSystemFailure.
void flushBelow(int folder, const QString& shownAs, bool files);
// Removes a file and makes the removal durable; nothing when it is not there. Throws
// FileSystemFailure.
void removeFileDurably(const QString& path);

// Calls visit with each folder of the tree at path, the top one first, as a descriptor
// open while the call lasts; links are never followed, and a folder that fails to open is
// skipped.
void forEachFolder(const QByteArray& path, const std::function<void(int fd)>& visit);

// path itself when it is a folder, else the nearest folder above it that exists.
QString nearestExistingFolder(const QString& path);

// Whether two files hold the same bytes (false when either cannot be read).
bool sameFileContents(const QString& a, const QString& b);

// Deletes a tree without following links (a link is removed, not its target); folders
// of ours that their owner may not write or enter are given owner rwx first.
// Throws FileSystemFailure. stop, when given, is asked before each entry: once it says
// yes, the removal ends where it stands (FileSystemFailure with ECANCELED).
void removeTree(const QString& path, const std::function<bool()>& stop = {});
// Removes each path as a tree, logging "<removed><path>" for each removal and
// "<failed> :: <reason>" for each failure; never throws. For what earlier runs left.
void removeLeftovers(const QStringList& paths, const QString& removed, const QString& failed);
// Best effort, for clean-up on the way out of a failure: never throws.
void safeDelete(const QString& file);
void safeDeleteDir(const QString& dir);

}  // namespace vantle
