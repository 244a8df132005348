// Putting a new bundle in place under the install root, and clearing what stands in
// its way: a running copy, an interrupted earlier update, a bundle of an older name.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace vantle {

// Asks (SIGTERM) every process whose executable lies under <bundle>/Contents/ to end (as
// root, only root's) and waits until they have, up to grace; stops those left with
// SIGKILL ("[quit] 종료 요청에 끝나지 않아 강제로 멈춤 (pid <n>)") and waits for them up to
// two seconds more. Nothing for selfBundle, a bundle without that folder, or one where the
// bundle or its Contents is a link (logged "[quit] …").
inline constexpr std::chrono::milliseconds kQuitGrace{5000};  // an app saving its state
QCoro::Task<> quitIfRunning(QString bundlePath, std::optional<QString> selfBundle,
                            std::chrono::milliseconds grace = kQuitGrace);

// One rename(2) of a folder (or, with folder false, a file); throws FileSystemFailure.
using RenameFn = std::function<void(const QString& from, const QString& to, bool folder)>;
void renameEntry(const QString& from, const QString& to, bool folder);
// What a placement leaves: the new bundle at destination and, when a folder stood there,
// that folder under its backup name, for the caller to remove when it chooses (a killed
// run's backup is found by restoreInterruptedPlacement).
struct Placement {
    QString destination;
    std::optional<QString> backup;
};
// Moves source to destination, moving a folder already there aside as <dest>_bak_<ms>
// first and putting it back when the move fails (the failure then comes out unchanged).
Placement placeBundle(const QString& source, const QString& destination, const RenameFn& rename = renameEntry);
// Removes the backup a placement left, if any; never throws.
void removeReplacedBundle(const Placement& placement);

enum class StaleBundle { removed, samePlace, outsideRoot, notDirectChild, notBundle, missing, failed };
// Removes a bundle an earlier installation left directly under root, after the new one
// is in place at newPath. Each refusal is logged "[stale] … — skip (path)"; another path
// to newPath's folder (same device and inode) is samePlace and never removed.
StaleBundle removeStaleBundle(const QString& oldPath, const QString& newPath, const QString& root);

// The backups placeBundle left under root for the given bundle names (folder names only),
// newest first; nothing is touched.
QStringList interruptedBackups(const QString& root, const QStringList& bundleNames);
// A run killed between the backup rename and the move leaves the old bundle only under
// <name>.app_bak_<13-digit ms>: put it back where nothing took its place, and remove
// backups whose place holds a bundle again. Only backups of the given bundle names
// (the ones this installer knows) are touched. Logs "[recover] …"; never throws.
void restoreInterruptedPlacement(const QString& root, const QStringList& bundleNames);

}  // namespace vantle
