// Making a release archive from an app bundle, with the platform's own tool.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace vantle {
class Cancellation;
}

namespace vantle::publish {

// Program and arguments that zip bundlePath into zipPath with the bundle as the only
// top-level entry: ditto on macOS, bsdtar elsewhere.
QStringList zipCommand(const QString& bundlePath, const QString& zipPath);

// Runs zipCommand. Throws ProcessFailure on a non-zero exit, ProgramStartFailure when the
// tool cannot be started, CancelledFailure (the tool killed) when the token is cancelled.
QCoro::Task<> createZip(QString bundlePath, QString zipPath, const Cancellation& cancellation);

}  // namespace vantle::publish
