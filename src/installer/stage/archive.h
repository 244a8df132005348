// Unpacking the downloaded release archive, in-process with libarchive.
#pragma once

#include <QCoroTask>
#include <QString>

namespace vantle {

class Cancellation;

// What already vouches for the archive's bytes: a SHA-256 checked over the whole download
// leaves nothing for each entry's CRC-32 to find, so those are skipped.
enum class ArchiveBytes { unverified, digestVerified };

// Creates destDir with its parents when missing (contents kept) and unpacks the archive
// into it, keeping folders, links, executable bits and times, without set-user-id,
// set-group-id, sticky and group/world write bits, every folder with owner rwx. Entries that are absolute, climb out
// ("..") or would be written through a link are refused, as are inline macOS metadata
// entries ("._name"; sequestered ones under __MACOSX/ are read with their file on macOS).
// Access lists (ACLs) are removed from everything unpacked. Throws ArchiveFailure (the
// first reason met, the archive's path) for a damaged or hostile archive or a write that
// fails; FileSystemFailure when destDir cannot be made; CancelledFailure when the token
// is cancelled (the workers stop at the next entry). Partial output stays for the caller
// to remove.
QCoro::Task<> extractZip(QString archivePath, QString destDir, const Cancellation& cancellation,
                         ArchiveBytes bytes = ArchiveBytes::unverified);
// The same into the open folder destFd (shownAs names it in the log): every entry is
// written relative to that descriptor, so the folder's name may be swapped for a link
// meanwhile without anything landing elsewhere. One extraction at a time per process
// (the working folder is the destination while it lasts).
QCoro::Task<> extractZipAt(QString archivePath, int destFd, QString shownAs, const Cancellation& cancellation,
                           ArchiveBytes bytes = ArchiveBytes::unverified);

}  // namespace vantle
