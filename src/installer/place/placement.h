// Putting a new bundle in place under the install root, and clearing what stands in
// its way: a running copy, an interrupted earlier update, a bundle of an older name.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <optional>

namespace vantle {

class Cancellation;

// Asks every process whose executable lies under <bundle>/Contents/ (as root, only root's)
// to end the way the system asks an app to quit: on macOS the app's own quit (its save
// prompts run; requestQuit), elsewhere SIGTERM; and waits until they have. It never stops
// one by force: an app that does not end may be asking its user about unsaved work. Once
// grace has passed, onWaiting is called once (logged "[quit] 앱이 끝나기를 기다림 (pid <n>)")
// and the wait goes on until they have ended, or until cancellation is requested
// (CancelledFailure: nothing was changed). Nothing for selfBundle, a bundle without that
// folder, or one where the bundle or its Contents is a link (logged "[quit] …").
inline constexpr std::chrono::milliseconds kQuitGrace{5000};  // an app saving its state
QCoro::Task<> quitIfRunning(QString bundlePath, std::optional<QString> selfBundle, const Cancellation& cancellation,
                            std::function<void()> onWaiting = {}, std::chrono::milliseconds grace = kQuitGrace);

// Asks one process to quit as the platform asks an app: macOS NSRunningApplication
// terminate for an app it knows (else SIGTERM), elsewhere SIGTERM. Gone meanwhile, or not
// ours: nothing happens.
void requestQuit(qint64 pid);

// One rename(2) of a folder (or, with folder false, a file); throws FileSystemFailure.
using RenameFn = std::function<void(const QString& from, const QString& to, bool folder)>;
void renameEntry(const QString& from, const QString& to, bool folder);
// Swaps two entries in one step, where the file system can (Linux renameat2 with
// RENAME_EXCHANGE, macOS renamex_np with RENAME_SWAP): true when done, false when it
// cannot swap at all; throws FileSystemFailure for any other refusal.
using ExchangeFn = std::function<bool(const QString& a, const QString& b)>;
bool exchangeEntries(const QString& a, const QString& b);

// What a placement leaves: the new bundle at destination and, when a folder stood there,
// that folder under its backup name, for the caller to remove when it chooses (after the
// launch; a killed run's backup is found by restoreInterruptedPlacement).
struct Placement {
    QString destination;
    std::optional<QString> backup;
};
// "<destination>_bak_<ms>", a stamp no entry has yet.
QString freshBackupName(const QString& destination);

// Moves source to destination. Over a folder already there: swapped in one step where the
// file system can, so the destination is never empty, and the old folder then renamed from
// where source was to <dest>_bak_<ms> (logged "[swap] …"; should that rename fail, it
// stays where source was and backup names it there). Else in two steps: the folder moved
// aside as <dest>_bak_<ms> first and put back when the move fails (the failure then comes
// out unchanged). backupName, when given, is the backup's name (else a fresh one). Each
// step's folder entries are flushed before the next step, so a power cut leaves the state
// of one step. The caller makes the source tree durable first (staged_tree.h).
Placement placeBundle(const QString& source, const QString& destination, const QString& backupName = {},
                      const RenameFn& rename = renameEntry, const ExchangeFn& exchange = exchangeEntries);

enum class StaleBundle { removed, setAside, samePlace, outsideRoot, notDirectChild, notBundle, missing, failed };
// Removes a bundle an earlier installation left directly under root, after the new one
// is in place at newPath. Each refusal is logged "[stale] … — skip (path)"; another path
// to newPath's folder (same device and inode) is samePlace and never removed. With aside
// given, the bundle is not removed but renamed to a backup name of newPath's (so a run
// killed before its removal leaves it for the next run to clear), that name stored in
// aside: setAside.
StaleBundle removeStaleBundle(const QString& oldPath, const QString& newPath, const QString& root,
                              std::optional<QString>* aside = nullptr);

// The backups placeBundle left under root for the given bundle names (folder names only),
// newest first; nothing is touched.
QStringList interruptedBackups(const QString& root, const QStringList& bundleNames);
// A run killed between the backup rename and the move leaves the old bundle only under
// <name>.app_bak_<13-digit ms>: put it back where nothing took its place, and remove
// backups whose place holds a bundle again. Only backups of the given bundle names
// (the ones this installer knows) are touched. Logs "[recover] …"; never throws.
void restoreInterruptedPlacement(const QString& root, const QStringList& bundleNames);

}  // namespace vantle
