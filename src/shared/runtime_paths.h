// The installer's folder layout. Every path the installer uses comes from here.
// Paths are plain strings joined with "/": nothing is normalised or resolved.
// Each call reads the environment afresh; the resolve*Dir calls create their folder.
#pragma once

#include <QString>
#include <optional>

#include "shared/release_target.h"

namespace vantle {

// HOME, or USERPROFILE only when HOME is absent. Throws StateFailure
// "HOME/USERPROFILE 환경변수 없음" when the chosen value is absent or empty, and
// homeOfAnotherUser when running as root with a home another user owns.
QString resolveHomeDir();
// home + "/.vantle-store"; not created.
QString resolveNamespaceDir();
// The creating calls make the hidden data folder, when missing, readable by its owner
// only (0700).
// Hidden data folder + "/cache"; created with its parents (FileSystemFailure).
QString resolveCacheDir();
// The cache folder's path when that folder exists; creates nothing.
std::optional<QString> existingCacheDir();
// Hidden data folder + "/logs/installer"; created with its parents.
QString resolveLogDir();
// Hidden data folder + "/installed/<appId>.json"; creates the folder, never the file.
QString resolveInstallRecordPath(const ReleaseTarget& target);
// That path when the record exists; creates nothing, and is absent without a home.
std::optional<QString> existingInstallRecordPath(const ReleaseTarget& target);
// Hidden data folder + "/installed/<appId>.index", a copy of the installed release's file
// index; creates the folder, never the file.
QString resolveKeptIndexPath(const ReleaseTarget& target);
// Hidden data folder + "/installed/<appId>.<platformFile>.timestamp-counter", the highest
// timestamp counter taken for that manifest file ("macos", "macos.beta"); creates the
// folder, never the file.
QString resolveTimestampCounterPath(const ReleaseTarget& target, const QString& platformFile);
// Hidden data folder + "/channel/<appId>", the channel the app asks for (written by the
// app); nothing is created.
QString resolveChannelFilePath(const ReleaseTarget& target);
// Hidden data folder + "/installed/<appId>.channel", the channel the installed release
// came from; creates the folder, never the file.
QString resolveInstalledChannelPath(const ReleaseTarget& target);
// Hidden data folder + "/install-id" (see release_choice.h); creates the folder, never
// the file.
QString resolveInstallIdPath();
// Hidden data folder + "/install.lock", the file installers lock to run one at a time;
// creates the folder, never the file.
QString resolveInstallLockPath();
// home + "/Library/Application Support/<appId>/Updater.app"; neither it nor its
// folder is created.
QString resolveUpdaterAppPath(const ReleaseTarget& target);
// The target's install root + "/" + name; name is not checked, nothing is created.
QString resolveAppInstallPath(const ReleaseTarget& target, const QString& name);

}  // namespace vantle
