// The installer's own bundle: where it runs from, its copy kept as the app's updater,
// and the removal of a copy the user dragged into an Applications folder.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace vantle {

// The bundle the running program lies in; absent when it lies in none (a bare build).
std::optional<QString> selfAppBundle();
// Up to and including the last ".app" followed by "/"; absent when there is none.
std::optional<QString> appBundleOfExecutable(const QString& executablePath);

enum class UpdaterSync { copied, alreadyThere, skipped, failed };
// Replaces the updater copy with a fresh copy of selfBundle (never a merge). Skipped
// without a bundle; alreadyThere when running from the updater location itself; a cp
// failure is logged and reported as failed. Throws FileSystemFailure when the old copy
// or the folder cannot be dealt with.
QCoro::Task<UpdaterSync> ensureUpdaterInstalled(std::optional<QString> selfBundle);

// True when the bundle lies directly in /Applications or in home's Applications folder.
bool isStrayCopy(const QString& bundlePath, const QString& home);
// "sleep 3; rm -rf '<path>'" with apostrophes quoted for the shell.
QString removalLine(const QString& bundlePath);
// When selfBundle is a stray copy, schedules its removal a few seconds after the
// installer has ended; a failure to start the removal is logged and ignored.
QCoro::Task<> cleanupStrayInstallerCopy(std::optional<QString> selfBundle);
// The same for the running program's own bundle.
QCoro::Task<> cleanupStrayInstallerCopy();

}  // namespace vantle
