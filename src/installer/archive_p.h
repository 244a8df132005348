// Internals of the archive module, for its tests: the command lines it runs.
#pragma once

#include <QString>
#include <QStringList>

namespace vantle::detail {

// Program and arguments that unpack archivePath into destDir.
QStringList extractionCommand(const QString& archivePath, const QString& destDir);
// Program and arguments that zip bundlePath into zipPath.
QStringList zipCommand(const QString& bundlePath, const QString& zipPath);

}  // namespace vantle::detail
