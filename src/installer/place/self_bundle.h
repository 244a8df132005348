// The installer's own bundle: where it runs from, its copy kept as the app's updater,
// and the removal of a copy the user dragged into an Applications folder.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

#include "shared/release_target.h"

namespace vantle {

// The bundle the running program lies in; absent when it lies in none (a bare build).
std::optional<QString> selfAppBundle();
// Up to and including the last ".app" followed by "/"; absent when there is none.
std::optional<QString> appBundleOfExecutable(const QString& executablePath);

// True for a path macOS translocated a quarantined app to (".../AppTranslocation/...").
bool isTranslocated(const QString& bundlePath);

// What an installer bundle's Info.plist says of it: its version
// (CFBundleShortVersionString) and the release keys it trusts (VantleReleasePublicKeys,
// comma-separated; "none", or no such key, for none).
struct InstallerIdentity {
    QString version;
    QStringList releaseKeys;
};
// Absent when the bundle has no readable version.
std::optional<InstallerIdentity> installerIdentity(const QString& bundle);

enum class UpdaterReplacement {
    replace,       // no copy, an unreadable one, or one this installer is at least as good as
    keepNewer,     // the copy is a higher version
    keepKeyed,     // the copy checks release signatures and this installer does not
    keepMoreKeys,  // the copy trusts a release key this installer does not
};
// Whether a copy of self may replace the updater copy: never an installer by an older
// one, a keyed one by a keyless one, or one by an installer that trusts fewer of its
// keys. Without an identity of its own (no version in its bundle) self is not compared.
UpdaterReplacement updaterReplacement(const std::optional<InstallerIdentity>& copy,
                                      const std::optional<InstallerIdentity>& self);

enum class UpdaterSync { copied, alreadyThere, skipped, failed, kept };
// Replaces the updater copy with a fresh copy of selfBundle unless updaterReplacement
// keeps it (kept, logged with the reason), a fresh copy of selfBundle made beside it and swapped
// in once complete (never a merge; the old copy stays until then). Unfinished copies of
// killed runs are removed first; on macOS the copy loses the quarantine attribute, so it
// is not translocated when opened (a translocated installer is copied too, with a log
// line). Skipped without a bundle; alreadyThere when running
// from the updater location itself; a cp failure is logged, leaves the old copy and is
// reported as failed. Throws FileSystemFailure when the swap cannot be made.
QCoro::Task<UpdaterSync> ensureUpdaterInstalled(const ReleaseTarget& target, std::optional<QString> selfBundle);

// True when the bundle lies directly in /Applications or in home's Applications folder.
bool isStrayCopy(const QString& bundlePath, const QString& home);
// "sleep 3; rm -rf '<path>'" with apostrophes quoted for the shell.
QString removalLine(const QString& bundlePath);
// When selfBundle is a stray copy, schedules its removal a few seconds after the
// installer has ended; a failure to start the removal is logged and ignored. A copy is
// kept when the updater copy failed: it is then the user's only installer.
QCoro::Task<> cleanupStrayInstallerCopy(const ReleaseTarget& target, std::optional<QString> selfBundle,
                                        UpdaterSync updater);
// The same for the running program's own bundle.
QCoro::Task<> cleanupStrayInstallerCopy(const ReleaseTarget& target, UpdaterSync updater);

}  // namespace vantle
