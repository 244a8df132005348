// Release archives: unpacking the downloaded one (in-process, with libarchive), finding
// the application bundle in it, and making one with the platform's tool (for the
// release tooling).
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace vantle {

class Cancellation;

// What already vouches for the archive's bytes. A SHA-256 checked over the whole download
// leaves nothing for each entry's CRC-32 to find, and computing those was a sixth of the
// extraction's time.
enum class ArchiveBytes { unverified, digestVerified };

// Creates destDir with its parents when missing (contents kept) and unpacks the archive
// into it, keeping folders, links, executable bits and times, without set-user-id,
// set-group-id, sticky and group/world write bits. Entries that are absolute, climb out
// ("..") or would be written through a link are refused. Throws ArchiveFailure (the
// first reason met, the archive's path) for a damaged or hostile archive or a write that
// fails; FileSystemFailure when destDir cannot be made; CancelledFailure when the token
// is cancelled (the workers stop at the next entry). Partial output stays for the caller
// to remove.
QCoro::Task<> extractZip(QString archivePath, QString destDir, const Cancellation& cancellation,
                         ArchiveBytes bytes = ArchiveBytes::unverified);

// Zips the bundle folder with the platform's tool so that it is the archive's only
// top-level entry, as the installer expects. Throws ProcessFailure on a non-zero exit,
// ProgramStartFailure when the tool cannot be started, CancelledFailure (the tool killed)
// when the token is cancelled.
QCoro::Task<> createZip(QString bundlePath, QString zipPath, const Cancellation& cancellation);

// The first folder whose path ends in ".app" in a depth-first listing that follows
// links (a folder before its contents); absent when there is none. Links that lead out
// of dir are listed but never entered.
std::optional<QString> findAppBundle(const QString& dir);

}  // namespace vantle
