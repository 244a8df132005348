// Making a release archive from an app bundle, with the platform's own tool.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace vantle {
class Cancellation;
}

namespace vantle::publish {

// What of a bundle's macOS metadata goes into the archive. Quarantine flags and access
// lists never do (they would land on every user's installed app). Extended attributes and
// resource forks only when asked: each becomes a __MACOSX/ entry, which makes every update
// by delta give way to the whole archive.
enum class BundleMetadata { dropped, kept };

// Program and arguments that zip bundlePath into zipPath with the bundle as the only
// top-level entry: ditto on macOS, bsdtar elsewhere.
QStringList zipCommand(const QString& bundlePath, const QString& zipPath,
                       BundleMetadata metadata = BundleMetadata::dropped);

// Runs zipCommand. Throws ProcessFailure on a non-zero exit, ProgramStartFailure when the
// tool cannot be started, CancelledFailure (the tool killed) when the token is cancelled.
QCoro::Task<> createZip(QString bundlePath, QString zipPath, const Cancellation& cancellation,
                        BundleMetadata metadata = BundleMetadata::dropped);

}  // namespace vantle::publish
