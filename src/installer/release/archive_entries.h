// The rules every entry of a release archive obeys for the installer to write it, in one
// place for the extraction, the delta's planning and staging, and the publisher: what a
// path may be, which names are one file, which metadata entries are what, and which mode
// bits are never installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QHash>
#include <QString>
#include <QStringList>

namespace vantle {

// Relative and never climbing: not empty, not absolute, no ".." part.
bool isSafeEntryPath(const QString& path);

// macOS metadata kept beside its file ("._name" as the last part, outside __MACOSX/):
// merged only when its file happens to be written first, so it is refused.
bool isInlineMacMetadata(const QString& path);
// Metadata kept under "__MACOSX/" (or that folder itself), read with its file on macOS.
bool isSequesteredMacMetadata(const QString& path);
// Whether any part of the path is metadata of either kind.
bool holdsMacMetadata(const QString& path);

// An entry's name as the file system will see it: empty and "." parts dropped, and
// letter case and Unicode form ignored, as macOS's file systems compare names.
QString entryKey(const QString& path);

// The names an archive's entries take, compared as entryKey does: two entries of one name
// would be written at once and leave neither, unless both are folders.
class EntryNames {
public:
    // False when an entry of that name came before (and not both are folders).
    bool add(const QString& path, bool folder);

private:
    QHash<QString, bool> seen_;  // key → folder
};

// Bits never installed: set-user-id, set-group-id, sticky, write for group or others.
constexpr mode_t kUninstalledModeBits = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;
// The mode a file is installed with, and a folder (always open to its owner, so it can
// be checked, updated and removed later).
inline mode_t installedFileMode(mode_t mode) { return mode & 0777 & ~kUninstalledModeBits; }
inline mode_t installedFolderMode(mode_t mode) { return installedFileMode(mode) | S_IRWXU; }

// Removes the open entry's access lists (Linux: its list and its folder default; macOS:
// its extended list): one inherited from the folder above, or carried by a clone, would
// outlive the mode bits cleared. True when one was there and is gone.
bool removeAccessList(int fd);

// What a publisher refuses in a bundle rather than have the installer drop silently (the
// bundle would then not work as built): set-user-id, set-group-id and world-writable
// entries, each named "a set-user-id entry: <path>" and so on.
QStringList refusedModeProblems(mode_t mode, const QString& path);

}  // namespace vantle
