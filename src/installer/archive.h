// Release archives: unpacking the downloaded one with the system's archive tool,
// finding the application bundle in it, and making one (for the release tooling).
// Both directions run the same tool with the same options the installer relies on.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace vantle {

class Cancellation;

// Creates destDir with its parents when missing (contents kept) and runs the archive
// tool to completion; then clears set-user-id, set-group-id and group/world write from
// what it made. Throws ProcessFailure (the program actually run, its arguments,
// its standard error) on a non-zero exit; ProgramStartFailure when the tool cannot be
// started; CancelledFailure (the tool killed) when the token is cancelled. Partial
// output stays for the caller to remove.
QCoro::Task<> extractZip(QString archivePath, QString destDir, const Cancellation& cancellation);

// Zips the bundle folder so that it is the archive's only top-level entry, as the
// installer expects. Throws as extractZip.
QCoro::Task<> createZip(QString bundlePath, QString zipPath, const Cancellation& cancellation);

// The first folder whose path ends in ".app" in a depth-first listing that follows
// links (a folder before its contents); absent when there is none. Links that lead out
// of dir are listed but never entered.
std::optional<QString> findAppBundle(const QString& dir);

}  // namespace vantle
