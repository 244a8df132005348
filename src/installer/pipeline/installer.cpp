// The install pipeline: the manifest, the lock, then one road — already current, by delta,
// or fresh.
#include "pipeline/installer.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QFileInfoList>
#include <chrono>

#include "decide/release_choice.h"
#include "decide/release_decision.h"
#include "decide/release_freshness.h"
#include "delta/delta_plan.h"
#include "delta/delta_update.h"
#include "delta/installed_tree.h"
#include "net/http_client.h"
#include "net/trust_store.h"
#include "pipeline/progress_text.h"
#include "place/code_signer.h"
#include "place/install_lock.h"
#include "place/placement.h"
#include "place/placement_journal.h"
#include "place/self_bundle.h"
#include "release/bundle.h"
#include "release/manifest.h"
#include "release/release_rules.h"
#include "root/install_root.h"
#include "shared/cancellation.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/runtime_paths.h"
#include "shared/test_hooks.h"
#include "shared/worker_pool.h"
#include "stage/archive.h"
#include "stage/disk_space.h"
#include "state/app_state.h"
#include "transfer/download_files.h"
#include "transfer/downloader.h"
#include "transfer/release_fetch.h"

namespace vantle {
namespace {

using Announce = std::function<void(const InstallProgress&)>;
using WaitCallback = std::function<void(std::optional<qint64>)>;

// What both roads start from: the manifest is in, the lock is held.
struct RunContext {
    const ReleaseTarget& target;
    const AppState& state;
    RunReport& report;
    const ReleaseDecision& decision;
    const std::optional<InstallRecord>& record;
    // The bundle names under the root this run may recover: <name>.app and the recorded one.
    const QStringList& knownBundles;
    const Announce& announce;
    const Cancellation& cancellation;
    const WaitCallback& onWait;
    HttpSession& session;
    const std::optional<QString>& systemVersion;  // the running macOS's
    // The release taken, and its asset.
    const AppManifest& manifest = decision.release;
    const PlatformAsset& asset = decision.asset;
};

// Each announced stage's time, into the report.
class PhaseClock {
public:
    explicit PhaseClock(RunReport& report) : report_(report) {}
    void enter(InstallStage stage) {
        if (current_ && *current_ == stage) return;  // a stage's further announcements
        end();
        current_ = stage;
        started_ = std::chrono::steady_clock::now();
    }
    void end() {
        if (!current_) return;
        report_.phases.emplace_back(*current_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - started_));
        last_ = current_;
        current_.reset();
    }
    std::optional<InstallStage> last() const { return last_; }

private:
    RunReport& report_;
    std::optional<InstallStage> current_;
    std::optional<InstallStage> last_;
    std::chrono::steady_clock::time_point started_;
};

InstallProgress finished(const QString& version, InstallRoad road) {
    InstallProgress progress = InstallProgress(InstallStage::done);
    progress.version = version;
    progress.road = road;
    return progress;
}

// The bundles a run may take as the installed app: the recorded one, then <name>.app
// under the root.
QStringList installedCandidates(const ReleaseTarget& target, const AppManifest& manifest,
                                const std::optional<InstallRecord>& record) {
    QStringList candidates;
    if (record) candidates << record->path;
    candidates << resolveAppInstallPath(target, manifest.name + QStringLiteral(".app"));
    return candidates;
}

// The highest version among the bundles this run could take as installed.
std::optional<QString> installedVersion(const ReleaseTarget& target, const AppManifest& manifest,
                                        const std::optional<InstallRecord>& record) {
    std::optional<QString> highest;
    for (const QString& candidate : installedCandidates(target, manifest, record)) {
        const std::optional<QString> version = readInstalledVersion(candidate);
        if (version && (!highest || compareVersions(*version, *highest) > 0)) highest = version;
    }
    return highest;
}

// The unpacked bundle must be the version the manifest names: else every later run would
// download it again, and with keys it is not the release that was signed.
void checkUnpackedVersion(const RunContext& run, const QString& bundle) {
    const std::optional<QString> version = readInstalledVersion(bundle);
    if (version == run.manifest.latestVersion) return;
    const QString found = version.value_or(QStringLiteral("없음"));
    if (!run.target.releasePublicKeys.isEmpty())
        throw StateFailure(
            QStringLiteral("아카이브 속 앱 버전 %1 이 서명된 버전 %2 과 다름").arg(found, run.manifest.latestVersion),
            FailureCode::bundleVersionMismatch);
    log(QStringLiteral("[version] 아카이브 속 앱 버전 %1 이 manifest 의 %2 과 다름 — 설치는 계속함")
            .arg(found, run.manifest.latestVersion));
}

// An update killed between its backup's rename and the move left only the backup of the
// recorded bundle: it is put back before anything needs the network, so the app is there
// even when the manifest cannot be fetched. Under the lock, as every recovery.
QCoro::Task<> restoreRecordedBundle(const ReleaseTarget& target, const Cancellation& cancellation,
                                    std::function<void(std::optional<qint64>)> onWait) {
    const AppState state(target);
    if (!state.hasRecord()) co_return;  // nothing is created before the manifest
    const std::optional<InstallRecord> record = state.record();
    if (!record || QFileInfo::exists(record->path) || !QFileInfo(target.installRoot).isDir()) co_return;
    const QString name = QFileInfo(record->path).fileName();
    if (interruptedBackups(target.installRoot, {name}).isEmpty()) co_return;
    const std::unique_ptr<InstallLock> lock = co_await acquireInstallLock(cancellation, onWait);
    const std::unique_ptr<InstallLock> rootLock =
        co_await acquireInstallRootLock(target.installRoot, cancellation, std::move(onWait));
    recoverPlacement(target.installRoot, target.appId);
    restoreInterruptedPlacement(target.installRoot, {name});
}

// What killed runs left under the root: staging folders, and backups of an interrupted
// placement put back or removed. Only under the root's lock: another user's run in flight
// has its staging and backup there. Whole bundles may go: on the pool, the window drawing.
QCoro::Task<> clearLeftovers(const ReleaseTarget& target, const QStringList& knownBundles,
                             const Cancellation& cancellation) {
    co_await runOnPool(
        [&target, &knownBundles] {
            // What a crashed placement wrote down decides first; the names then.
            recoverPlacement(target.installRoot, target.appId);
            removeLeftoverStaging(target.installRoot, target.appId);
            restoreInterruptedPlacement(target.installRoot, knownBundles);
        },
        cancellation);
}

// The same before the roads, when there is anything to clear.
QCoro::Task<> recoverInstallRoot(const ReleaseTarget& target, const QStringList& knownBundles,
                                 const Cancellation& cancellation, std::function<void(std::optional<qint64>)> onWait) {
    if (!QFileInfo(target.installRoot).isDir()) co_return;
    // A root with nothing to recover is left as it is (no lock file made in it).
    if (leftoverStaging(target.installRoot, target.appId).isEmpty() &&
        interruptedBackups(target.installRoot, knownBundles).isEmpty())
        co_return;
    const std::unique_ptr<InstallLock> rootLock =
        co_await acquireInstallRootLock(target.installRoot, cancellation, std::move(onWait));
    co_await clearLeftovers(target, knownBundles, cancellation);
}

// Where a road that stages a bundle works: the root made and locked for this run, what
// killed runs left there cleared, and a staging folder of the run's own in it.
struct WorkingRoot {
    std::unique_ptr<InstallLock> lock;
    std::unique_ptr<StagingDir> staging;  // destroyed before the lock is given up
};

QCoro::Task<WorkingRoot> prepareWorkingRoot(const RunContext& run, std::int64_t stamp) {
    const ReleaseTarget& target = run.target;
    createInstallRoot(target.installRoot);
    WorkingRoot root;
    root.lock = co_await acquireInstallRootLock(target.installRoot, run.cancellation, run.onWait);
    co_await clearLeftovers(target, run.knownBundles, run.cancellation);
    root.staging = std::make_unique<StagingDir>(target.installRoot, target.appId, stamp);
    co_return root;
}

// Bytes of a partial archive an earlier run kept for this release.
std::int64_t keptBytes(const RunDownloadFiles& files) {
    if (files.validatorFile().isEmpty() || !QFileInfo::exists(files.validatorFile())) return 0;
    const QFileInfo archive(files.archive());
    return archive.isFile() && !archive.isSymLink() ? archive.size() : 0;
}

// Announces the download stage; the callback given announces each report of its bytes.
DownloadProgressCallback announceDownload(const RunContext& run) {
    InstallProgress downloading = InstallProgress(InstallStage::downloading);
    downloading.appName = run.manifest.name;
    run.announce(downloading);
    return [announce = run.announce, downloading](const DownloadProgress& bytes) mutable {
        downloading.download = bytes;
        announce(downloading);
    };
}

// What the placement is about to do, for the run after a crash.
PlacementIntent intentFor(const RunContext& run, const StagingDir& staging, const QString& found,
                          const QString& destination) {
    const auto inode = [](const QString& path) -> std::optional<std::uint64_t> {
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
        return std::uint64_t(status.st_ino);
    };
    PlacementIntent intent;
    intent.run = QFileInfo(staging.path()).fileName();
    intent.version = run.manifest.latestVersion;
    intent.destination = QFileInfo(destination).fileName();
    intent.staged = intent.run + QLatin1Char('/') + QFileInfo(found).fileName();
    intent.backup = QFileInfo(freshBackupName(destination)).fileName();
    const std::optional<std::uint64_t> staged = inode(found);
    if (!staged) throw FileSystemFailure(QStringLiteral("not a folder"), found);
    intent.stagedFolder = *staged;
    intent.replacedFolder = inode(destination);
    return intent;
}

// What both roads that stage a bundle end with: the staged bundle checked, the updater
// copy made, the running app quit, the bundle put in place and recorded. Under the root's
// lock, with the staging folder alive.
QCoro::Task<InstallResult> placeStagedBundle(const RunContext& run, WorkingRoot& root, const QString& found,
                                             InstallRoad road) {
    const StagingDir& staging = *root.staging;
    const ReleaseTarget& target = run.target;
    checkUnpackedVersion(run, found);
    requireBundleFitsSystem(found, run.systemVersion);
    const QString destination = resolveAppInstallPath(target, QFileInfo(found).fileName());
    co_await requireTrustedSigner(platformCodeSigner(), target.signerTeamId, found, destination);
    // Another administrator can then replace and remove it, as the root's group allows.
    // Reached by path from here: the staging folder must still be the one written.
    staging.requireInPlace();
    const auto sharing = std::chrono::steady_clock::now();
    int shared = 0;
    co_await runOnPool([&] { shared = shareTreeWithRootGroup(target.installRoot, found); }, run.cancellation);
    if (shared > 0)
        log(QStringLiteral("[share] 루트의 그룹이 바꾸고 지울 수 있게 함: 폴더 %1개 (%2ms)")
                .arg(shared)
                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sharing)
                         .count()));

    // Up to the placement a closed window still stops the run without touching the
    // installed bundle: here, and while the running app is waited for.
    run.cancellation.check();
    run.announce(InstallProgress(InstallStage::syncingUpdater));
    const UpdaterSync updater = co_await ensureUpdaterInstalled(target, selfAppBundle());
    run.cancellation.check();
    // Asked as the system asks; never stopped by force. Waiting, the window says for what.
    co_await quitIfRunning(destination, selfAppBundle(), run.cancellation, [&run] {
        InstallProgress waiting(InstallStage::waitingForAppToQuit);
        waiting.appName = run.manifest.name;
        run.announce(waiting);
    });

    run.announce(InstallProgress(InstallStage::installing));
    staging.requireInPlace();
    // From here a power cut leaves a whole bundle and a record that is right or absent: the
    // record goes, the intent is written, each step is durable before the next, and the
    // record is back before the intent is cleared (placement_journal.h). The staged tree
    // is already durable (staged_tree.h).
    const PlacementIntent intent = intentFor(run, staging, found, destination);
    const std::optional<QByteArray> recordText = run.state.setRecordAside();
    Placement placement;
    try {
        writePlacementIntent(target.installRoot, target.appId, intent);
        placement = placeBundle(found, destination, target.installRoot + QLatin1Char('/') + intent.backup);
    } catch (...) {
        // Nothing was placed: the old record comes back, the intent goes.
        if (recordText) run.state.restoreRecord(*recordText);
        try {
            clearPlacementIntent(target.installRoot, target.appId);
        } catch (const std::exception& error) {
            log(QStringLiteral("[journal] 배치 계획 지우기 실패 (무시)"), error);
        }
        throw;
    }
    // Removed after the launch, on the pool, with the locks held until then.
    auto replaced = std::make_shared<ReplacedBundles>();
    if (placement.backup) replaced->add(*placement.backup);
    if (run.record && run.record->path != destination) {
        std::optional<QString> aside;
        if (removeStaleBundle(run.record->path, destination, target.installRoot, &aside) == StaleBundle::setAside)
            replaced->add(*aside);
    }
    run.state.keepRecord(destination, run.manifest.latestVersion);
    pausePoint("before-commit");
    clearPlacementIntent(target.installRoot, target.appId);
    replaced->hold(std::move(root.staging));
    replaced->hold(std::move(root.lock));
    run.announce(finished(run.manifest.latestVersion, road));
    InstallResult result{destination, road, updater};
    result.replaced = std::move(replaced);
    co_return result;
}

// Why this run does not update by delta, when it could have.
DeltaFallbackReason logNoDelta(const DeltaFallback& fallback) {
    log(QStringLiteral("[delta] 부분 업데이트 안 함: %1 — 전체 아카이브를 받음").arg(fallback.text()));
    return fallback.reason();
}

// What the release offers for a delta; absent when it offers one, else the reason.
std::optional<DeltaFallback> deltaUnavailable(const RunContext& run) {
    using Reason = DeltaFallbackReason;
    const PlatformAsset& asset = run.asset;
    if (!asset.indexUrl) return DeltaFallback(Reason::noIndex, QStringLiteral("manifest 에 파일 목록이 없음"));
    if (!asset.indexSha256)
        return DeltaFallback(Reason::noIndexDigest, QStringLiteral("manifest 에 파일 목록의 sha256 이 없음"));
    if (!asset.sha256 || !asset.size)
        return DeltaFallback(Reason::noArchiveDigest, QStringLiteral("manifest 에 아카이브의 sha256 이나 크기가 없음"));
    // A keyed build follows only an index signed with the rest (release_decision.h).
    if (run.decision.indexRefusal) return DeltaFallback(Reason::indexNotSigned, *run.decision.indexRefusal);
    return std::nullopt;
}

// The delta's source for the release the run installs, from the installed bundle given.
DeltaSource deltaSourceFor(const RunContext& run, const QString& installed) {
    const PlatformAsset& asset = run.asset;
    DeltaSource source{asset.url,          *asset.sha256,   *asset.size, *asset.indexUrl,
                       *asset.indexSha256, asset.indexSize, installed,   std::nullopt};
    if (asset.patchListUrl && asset.patchListSha256 && asset.patchesUrl) {
        // A keyed build follows only a patch list signed with the rest (release_decision.h).
        if (run.decision.patchRefusal)
            log(QStringLiteral("[patch] 패치를 쓰지 않음: %1").arg(*run.decision.patchRefusal));
        else
            source.patches =
                PatchSource{*asset.patchListUrl, *asset.patchListSha256, asset.patchListSize, *asset.patchesUrl};
    }
    return source;
}

// The bundle a delta starts from: the first installed candidate that is a folder.
std::optional<QString> installedBundle(const RunContext& run) {
    for (const QString& candidate : installedCandidates(run.target, run.manifest, run.record)) {
        const QFileInfo bundle(candidate);
        if (bundle.isDir() && !bundle.isSymLink()) return candidate;
    }
    return std::nullopt;
}

// A staged delta's bytes in the report: its ranges, fetched; its reused files, not.
void countDeltaBytes(RunReport& report, const PreparedDelta& prepared, bool indexFetched,
                     const StagedDeltaCounts& staged) {
    const DeltaPlan& plan = prepared.plan;
    report.bytesByRange += staged.rangeBytes;
    report.bytesFetched += staged.rangeBytes + (indexFetched ? prepared.indexText.size() : 0);
    if (prepared.patches) report.bytesFetched += prepared.patches->toText().size();
    report.patched += std::int64_t(staged.patched);
    for (const FileAction& action : plan.actions)
        if (action.kind == FileAction::Kind::reuse) report.bytesReused += prepared.index.entries[action.entry].size;
}

// How the delta road ended: installed, or given way to the whole archive, and why.
struct DeltaAttempt {
    std::optional<InstallResult> result;
    DeltaFallbackReason fallback = DeltaFallbackReason::none;
};

// The delta road: with a bundle installed and a file index the release vouches for, only
// the files that changed are fetched (see delta_update.h). Without a result when the run
// must take the whole archive instead; the reason is logged and nothing of this road is left.
QCoro::Task<DeltaAttempt> deltaRoad(const RunContext& run) {
    const std::optional<QString> installed = installedBundle(run);
    if (!installed) co_return DeltaAttempt{};  // a first install: the archive is the only way
    if (const std::optional<DeltaFallback> unavailable = deltaUnavailable(run))
        co_return DeltaAttempt{std::nullopt, logNoDelta(*unavailable)};
    // Read-only until the delta is known to be worth it: a run that takes the whole archive
    // after all has touched nothing.
    const DeltaSource source = deltaSourceFor(run, *installed);
    const DownloadProgressCallback onBytes = announceDownload(run);
    std::optional<QString> found;
    // Set in the handlers, returned after them: no co_return inside a handler.
    DeltaFallbackReason fallback = DeltaFallbackReason::none;
    try {
        const PreparedDelta prepared = co_await prepareDelta(source, run.session, run.cancellation);
        requireWritableInstallRoot(run.target.installRoot);
        WorkingRoot root = co_await prepareWorkingRoot(run, epochMillis(systemClock().now()));
        StagedDeltaCounts counts;
        found = co_await stageByDelta(source, prepared, *root.staging, onBytes, run.session, run.cancellation, &counts);
        InstallResult placed = co_await placeStagedBundle(run, root, *found, InstallRoad::delta);
        run.state.keepFileIndex(prepared.indexText);
        countDeltaBytes(run.report, prepared, /*indexFetched=*/true, counts);
        co_return DeltaAttempt{std::move(placed)};
    } catch (const DeltaFallback& given) {
        fallback = logNoDelta(given);
    } catch (const Failure& failure) {
        // Up to a staged tree, a failure ends the delta, not the run: the whole archive's road
        // meets the same root and disk again and says so if they fail it too.
        if (failure.code() == FailureCode::cancelled || found) throw;
        fallback = logNoDelta(DeltaFallback(DeltaFallbackReason::failure, failure.text()));
    }
    co_return DeltaAttempt{std::nullopt, fallback};
}

// How the already-current road ended: the run's result, or the other roads, with the
// whole archive when a repair needs most of it anyway.
struct CurrentAttempt {
    std::optional<InstallResult> result;
    bool wholeArchive = false;
};

// An installed bundle of the manifest's version checked against the release's file index
// and, where it differs, mended by the delta road of that same version: only what differs
// is fetched. Without a result when the bundle is intact, cannot be checked or cannot be
// mended (the installed app is then launched as it is, and the log says why).
QCoro::Task<CurrentAttempt> repairRoad(const RunContext& run, const QString& installed) {
    using Repair = RunReport::Repair;
    if (const std::optional<DeltaFallback> unavailable = deltaUnavailable(run)) {
        log(QStringLiteral("[repair] 설치된 번들을 확인하지 않음: %1").arg(unavailable->text()));
        co_return CurrentAttempt{};
    }
    const DeltaSource source = deltaSourceFor(run, installed);
    std::optional<InstalledTreeCheck> check;
    QString why;  // set in the handlers: no co_return inside one
    const auto started = std::chrono::steady_clock::now();
    try {
        check = co_await checkInstalledTree(source, run.target, run.session, run.cancellation);
    } catch (const DeltaFallback& fallback) {
        why = fallback.text();
    } catch (const Failure& failure) {
        if (failure.code() == FailureCode::cancelled) throw;
        why = failure.text();
    }
    if (!check) {
        run.report.repair = Repair::uncheckable;
        log(QStringLiteral("[repair] 설치된 번들을 확인하지 못함 — 그대로 실행함: %1").arg(why));
        co_return CurrentAttempt{};
    }
    if (check->indexFetched) run.report.bytesFetched += check->index.text.size();
    if (check->differences.empty()) {
        run.report.repair = Repair::intact;
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log(QStringLiteral("[repair] 설치된 번들이 파일 목록과 같음 (항목 %1개, %2ms)")
                .arg(check->index.index.entries.size())
                .arg(spent.count()));
        co_return CurrentAttempt{};
    }
    const TreeDifference& first = check->differences.front();
    log(QStringLiteral("[repair] 설치된 번들의 항목 %1개가 파일 목록과 다름 (%2: %3) — 고침")
            .arg(check->differences.size())
            .arg(first.path, first.what));
    const DownloadProgressCallback onBytes = announceDownload(run);
    std::optional<QString> found;
    try {
        const PreparedDelta prepared =
            co_await planFromIndex(source, std::move(check->index), run.cancellation, &run.session);
        requireWritableInstallRoot(run.target.installRoot);
        WorkingRoot root = co_await prepareWorkingRoot(run, epochMillis(systemClock().now()));
        StagedDeltaCounts counts;
        found = co_await stageByDelta(source, prepared, *root.staging, onBytes, run.session, run.cancellation, &counts);
        InstallResult placed = co_await placeStagedBundle(run, root, *found, InstallRoad::repaired);
        run.report.repair = Repair::mended;
        countDeltaBytes(run.report, prepared, /*indexFetched=*/false, counts);
        log(QStringLiteral("[repair] 고침: 파일 %1개를 받고 %2개는 설치된 번들에서 가져옴")
                .arg(prepared.plan.count(FileAction::Kind::fetch))
                .arg(prepared.plan.count(FileAction::Kind::reuse)));
        co_return CurrentAttempt{std::move(placed)};
    } catch (const DeltaFallback& fallback) {
        if (fallback.reason() == DeltaFallbackReason::littleGain) {
            log(QStringLiteral("[repair] 다른 곳이 많음 — 전체 아카이브로 고침: %1").arg(fallback.text()));
            why.clear();
        } else {
            why = fallback.text();
        }
    } catch (const Failure& failure) {
        if (failure.code() == FailureCode::cancelled || found) throw;
        why = failure.text();
    }
    if (why.isEmpty()) {
        run.report.repair = Repair::wholeArchive;
        co_return CurrentAttempt{std::nullopt, /*wholeArchive=*/true};
    }
    run.report.repair = Repair::unmendable;
    log(QStringLiteral("[repair] 고치지 못함 — 설치된 앱을 그대로 실행함: %1").arg(why));
    co_return CurrentAttempt{};
}

// The already-current road: the recorded bundle, else <name>.app under the root, already
// has the manifest's version (mended first when it differs from the release's file index).
// Without a result when neither has it.
QCoro::Task<CurrentAttempt> alreadyCurrentRoad(const RunContext& run) {
    for (const QString& candidate : installedCandidates(run.target, run.manifest, run.record)) {
        if (!isAlreadyInstalled(candidate, run.manifest.latestVersion)) continue;
        // The right version, but it could never launch: installed afresh instead.
        if (!hasMainProgram(candidate)) {
            log(QStringLiteral("[damaged] 실행 파일이 없는 번들 — 다시 설치함 → ") + candidate);
            continue;
        }
        // Nothing is left to resume: an archive a killed run kept goes too.
        if (const std::optional<QString> cache = existingCacheDir())
            removeLeftoverDownloads(*cache, run.target.appId, std::nullopt);
        if (CurrentAttempt repair = co_await repairRoad(run, candidate); repair.result || repair.wholeArchive)
            co_return repair;
        run.announce(InstallProgress(InstallStage::syncingUpdater));
        const UpdaterSync updater = co_await ensureUpdaterInstalled(run.target, selfAppBundle());
        run.state.keepRecord(candidate, run.manifest.latestVersion);
        run.announce(finished(run.manifest.latestVersion, InstallRoad::alreadyCurrent));
        co_return CurrentAttempt{InstallResult{candidate, InstallRoad::alreadyCurrent, updater}};
    }
    co_return CurrentAttempt{};
}

// The fresh road: the whole archive downloaded, verified, unpacked and put in place.
QCoro::Task<InstallResult> freshRoad(const RunContext& run) {
    const ReleaseTarget& target = run.target;
    const PlatformAsset& asset = run.asset;
    requireWritableInstallRoot(target.installRoot);
    // Unverified code only over TLS: without a digest, only https vouches for the bytes.
    if (!asset.sha256 && !asset.url.startsWith(QStringLiteral("https:"), Qt::CaseInsensitive))
        throw StateFailure(QStringLiteral("sha256 없는 http 아카이브는 받지 않음 (%1)").arg(asset.url),
                           FailureCode::insecureArchiveUrl);
    const QString cacheDir = resolveCacheDir();
    const std::int64_t started = epochMillis(systemClock().now());
    RunDownloadFiles files(cacheDir, target.appId, started, asset.sha256);
    // Before a byte is requested when the manifest gives the archive's size; else as soon as
    // the response says it, before a byte is written.
    if (asset.size)
        requireRoomForRelease(cacheDir, target.installRoot, *asset.size, asset.unpackedSize, keptBytes(files));
    ArchiveDownload download{asset.url, files.archive(), asset.sha256, asset.size, files.validatorFile(), {}};
    if (!asset.size)
        download.onLength = [&cacheDir, &target, &asset](std::int64_t total, std::int64_t onDisk) {
            requireRoomForRelease(cacheDir, target.installRoot, total, asset.unpackedSize, onDisk);
        };

    // Counted as they arrive: a resumed download counts on from its kept bytes, one that
    // starts again from zero counts them again.
    std::int64_t counted = keptBytes(files);
    const DownloadProgressCallback onBytes = [announce = announceDownload(run), &run,
                                              &counted](const DownloadProgress& bytes) {
        if (bytes.received < counted) counted = 0;
        run.report.bytesFetched += bytes.received - counted;
        counted = bytes.received;
        announce(bytes);
    };
    try {
        co_await downloadZip(download, onBytes, run.session, run.cancellation);
    } catch (const Failure& failure) {
        // Bytes that proved wrong are not worth resuming.
        if (failure.code() == FailureCode::digestMismatch || failure.code() == FailureCode::sizeMismatch)
            files.downloadEnded();
        throw;
    }
    files.downloadEnded();

    // Unpacked inside the root, on its volume: the final move stays a rename wherever the
    // home is. From here to the end, no other user's run touches the root.
    WorkingRoot root = co_await prepareWorkingRoot(run, started);
    const QString staging = root.staging->path();

    run.announce(InstallProgress(InstallStage::extracting));
    co_await extractZipAt(files.archive(), root.staging->fd(), staging, run.cancellation,
                          asset.sha256 ? ArchiveBytes::digestVerified : ArchiveBytes::unverified);
    // Unpacked: the archive goes now, on the pool (a gigabyte's removal holds its thread
    // for a good part of a second), whatever a close asks meanwhile.
    const Cancellation never;
    co_await runOnPool([&files] { files.removeUnlessKept(); }, never);
    pausePoint("after-extract");
    co_return co_await placeStagedBundle(run, root, theOneBundle(staging), InstallRoad::fresh);
}

// A run that installs nothing: the installed app is launched as it is (its version on the
// done screen), logged with why; without one, the run fails with orFailure.
InstallResult keepInstalledApp(const ReleaseTarget& target, const AppManifest& manifest,
                               const std::optional<InstallRecord>& record, InstallRoad road, const QString& why,
                               std::exception_ptr orFailure, const Announce& announce) {
    for (const QString& candidate : installedCandidates(target, manifest, record)) {
        const std::optional<QString> version = readInstalledVersion(candidate);
        if (!version || !hasMainProgram(candidate)) continue;
        if (!why.isEmpty()) log(why + QStringLiteral(" (v%1)").arg(*version));
        announce(finished(*version, road));
        return InstallResult{candidate, road};
    }
    std::rethrow_exception(orFailure);
}

// The manifest and, in builds with timestamp keys, its timestamp, then what the run may
// trust of them (release_decision.h).
QCoro::Task<ReleaseDecision> fetchAndTrust(const ReleaseTarget& target, HttpSession& session,
                                           const Cancellation& cancellation) {
    const QString channel = requestedChannel(target);
    QByteArray body;
    AppManifest manifest = co_await fetchManifest(target, session, cancellation, &body, channel);
    ReleaseDecision decision = trustRelease(target, channel, std::move(manifest));
    FetchedTimestamp timestamp;
    if (!target.timestampPublicKeys.isEmpty())
        timestamp = co_await fetchTimestamp(target, platformFileName(target, channel), session, cancellation);
    checkFreshness(decision, target, body, timestamp.body, timestamp.refused);
    co_return decision;
}

// The bundle names under the root this run may recover: <name>.app and the recorded one.
QStringList bundlesToRecover(const AppManifest& manifest, const std::optional<InstallRecord>& record) {
    QStringList known{manifest.name + QStringLiteral(".app")};
    if (record) known << QFileInfo(record->path).fileName();
    return known;
}

MachineFacts machineFacts(const ReleaseTarget& target, const ReleaseDecision& decision,
                          const std::optional<InstallRecord>& record) {
    return MachineFacts{installId(), runningSystemVersion(), installedVersion(target, decision.manifest, record),
                        decision.channel, AppState(target).installedChannel()};
}

// The roads in order: already current (or mended there), by delta, then the whole archive.
QCoro::Task<InstallResult> takeRoads(const RunContext& run) {
    const CurrentAttempt current = co_await alreadyCurrentRoad(run);
    if (current.result) co_return *current.result;
    DeltaFallbackReason fallback = DeltaFallbackReason::none;
    if (!current.wholeArchive) {
        DeltaAttempt delta = co_await deltaRoad(run);
        if (delta.result) co_return std::move(*delta.result);
        fallback = delta.fallback;
        run.report.deltaFallback = fallback;
    }
    InstallResult result = co_await freshRoad(run);
    result.deltaFallback = fallback;
    co_return result;
}

}  // namespace

void noteDecision(RunReport& report, const ReleaseDecision& decision) {
    report.take = decision.take;
    report.reason = decision.reason;
}

// The run itself, its steps in order; runInstall reports it.
QCoro::Task<InstallResult> runSteps(const ReleaseTarget& target, const Announce& announce, const WaitCallback& onWait,
                                    const Cancellation& cancellation, RunReport& report) {
    announce(InstallProgress(InstallStage::fetchingManifest));
    (void)resolveHomeDir();  // a home this run may not use fails before anything else
    requireSystemTrust();
    co_await restoreRecordedBundle(target, cancellation, onWait);
    // Every request of the run shares its connections, TLS sessions and lookups.
    HttpSession session(target.network);
    const AppState state(target);
    ReleaseDecision decision = co_await fetchAndTrust(target, session, cancellation);
    noteDecision(report, decision);
    if (decision.stale)
        co_return keepInstalledApp(
            target, decision.manifest, state.record(), InstallRoad::stale,
            QStringLiteral("[stale] %1 — 업데이트하지 않고 설치된 앱을 실행함").arg(decision.stale->message()),
            std::make_exception_ptr(*decision.stale), announce);

    // From here on the run touches disk: one installer at a time.
    std::unique_ptr<InstallLock> lock = co_await acquireInstallLock(cancellation, onWait);
    const std::optional<InstallRecord> record = state.record();
    const QStringList knownBundles = bundlesToRecover(decision.manifest, record);
    co_await recoverInstallRoot(target, knownBundles, cancellation, onWait);

    // After the recovery (a bundle an interrupted update moved aside counts as installed).
    const MachineFacts machine = machineFacts(target, decision, record);
    takeRelease(decision, target, machine);
    noteDecision(report, decision);
    if (decision.take == ReleaseDecision::Take::installed)
        co_return keepInstalledApp(target, decision.manifest, record, InstallRoad::alreadyCurrent, QString(),
                                   std::make_exception_ptr(StateFailure(QStringLiteral("설치된 앱이 없음"))), announce);
    // What killed runs left in the cache goes on every road; an absent cache stays absent.
    if (const std::optional<QString> cache = existingCacheDir())
        removeLeftoverDownloads(*cache, target.appId, decision.asset.sha256);

    const RunContext run{target,
                         state,
                         report,
                         decision,
                         record,
                         knownBundles,
                         announce,
                         cancellation,
                         onWait,
                         session,
                         machine.systemVersion};
    InstallResult result = co_await takeRoads(run);
    state.keepInstalledChannel(decision.channel);
    if (result.replaced) result.replaced->hold(std::move(lock));
    co_return result;
}

QCoro::Task<InstallResult> runInstall(const ReleaseTarget& target, InstallProgressCallback onProgress,
                                      const Cancellation& cancellation, RunReport* out) {
    RunReport own;
    RunReport& report = out ? *out : own;
    report = RunReport();
    PhaseClock phases(report);
    // Every announcement is logged (but a redraw), timed as a phase, then given to the caller.
    const Announce announce = [&onProgress, &phases](const InstallProgress& progress) {
        phases.enter(progress.stage);
        // The log keeps the schedule's steps; redraws between them are the screen's.
        if (!progress.download || !progress.download->redrawOnly) log(progressLogEntry(progress));
        if (onProgress) onProgress(progress);
    };
    const WaitCallback onWait = [&announce](std::optional<qint64> holder) {
        log(QStringLiteral("[lock] 다른 설치가 진행 중 (pid %1) — 끝나기를 기다림")
                .arg(holder ? QString::number(*holder) : QStringLiteral("?")));
        announce(InstallProgress(InstallStage::waitingForOtherInstall));
    };
    InstallResult result;
    std::exception_ptr failure;
    const FlushCount flushedBefore = flushCount();
    try {
        result = co_await runSteps(target, announce, onWait, cancellation, report);
    } catch (const Failure& failed) {
        report.failure = failed.code();
        failure = std::current_exception();
    } catch (...) {
        report.failure = FailureCode::unspecified;
        failure = std::current_exception();
    }
    phases.end();
    const FlushCount flushedAfter = flushCount();
    report.flushes = flushedAfter.calls - flushedBefore.calls;
    report.flushTime = std::chrono::milliseconds((flushedAfter.microseconds - flushedBefore.microseconds) / 1000);
    if (failure) {
        report.failedStage = phases.last();
    } else {
        report.road = result.road;
    }
    log(report.line());
    if (failure) std::rethrow_exception(failure);
    result.report = report;
    co_return result;
}

}  // namespace vantle
