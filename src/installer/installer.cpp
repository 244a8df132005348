// The install pipeline: the up-to-date road or the fresh road, each stage announced.
#include "installer/installer.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "build_config.h"
#include "installer/archive.h"
#include "installer/bundle.h"
#include "installer/downloader.h"
#include "installer/install_lock.h"
#include "installer/install_record.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "installer/progress_text.h"
#include "installer/release_signature.h"
#include "installer/self_bundle.h"
#include "shared/cancellation.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/runtime_paths.h"
#include "shared/test_hooks.h"

namespace vantle {

QString toString(InstallStage stage) {
    switch (stage) {
        case InstallStage::fetchingManifest:
            return QStringLiteral("InstallStage.fetchingManifest");
        case InstallStage::waitingForOtherInstall:
            return QStringLiteral("InstallStage.waitingForOtherInstall");
        case InstallStage::downloading:
            return QStringLiteral("InstallStage.downloading");
        case InstallStage::extracting:
            return QStringLiteral("InstallStage.extracting");
        case InstallStage::syncingUpdater:
            return QStringLiteral("InstallStage.syncingUpdater");
        case InstallStage::installing:
            return QStringLiteral("InstallStage.installing");
        case InstallStage::done:
            return QStringLiteral("InstallStage.done");
    }
    return QStringLiteral("InstallStage.unknown");
}

namespace {

// Temporaries of earlier runs that were killed before they could remove them; only
// names of this installer's own form, links removed as links.
void removeEarlierTemporaries(const QString& cacheDir) {
    static const QRegularExpression ours(QStringLiteral("^%1-\\d{13}(\\.zip)?$").arg(QLatin1String(config::appId)));
    const QStringList names =
        QDir(cacheDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!ours.match(name).hasMatch()) continue;
        const QString path = cacheDir + QLatin1Char('/') + name;
        try {
            removeTree(path);
            log(QStringLiteral("[cache] 이전 실행이 남긴 임시 파일 제거 → ") + path);
        } catch (const std::exception& error) {
            log(QStringLiteral("[cache] 제거 실패 (무시)"), error);
        }
    }
}

// The fresh road's two temporaries, removed on every way out of it.
struct Temporaries {
    QString archive;
    QString extractDir;
    ~Temporaries() {
        safeDelete(archive);
        safeDeleteDir(extractDir);
    }
};

}  // namespace

QCoro::Task<InstallResult> runInstall(InstallProgressCallback onProgress, const Cancellation& cancellation) {
    const auto announce = [&onProgress](InstallStage stage, const QString& message,
                                        std::optional<double> fraction = std::nullopt) {
        log(QStringLiteral("[install] ") + toString(stage) + QLatin1Char(' ') + message + QLatin1Char(' ') +
            (fraction ? formatFraction(*fraction) : QString()));
        if (onProgress) onProgress(InstallProgress{stage, message, fraction});
    };

    announce(InstallStage::fetchingManifest, QStringLiteral("버전 정보 조회 중..."));
    const AppManifest manifest = co_await fetchManifest(cancellation);
    const std::optional<PlatformAsset> asset = manifest.assetFor();
    if (!asset)
        throw StateFailure(QStringLiteral("%1 자산이 manifest 에 없음 (appId=%2)")
                               .arg(QLatin1String(config::platformKey), QLatin1String(config::appId)));

    // From here on the run touches disk: one installer at a time.
    const std::unique_ptr<InstallLock> lock =
        co_await acquireInstallLock(cancellation, [&announce](std::optional<qint64> holder) {
            log(QStringLiteral("[lock] 다른 설치가 진행 중 (pid %1) — 끝나기를 기다림")
                    .arg(holder ? QString::number(*holder) : QStringLiteral("?")));
            announce(InstallStage::waitingForOtherInstall, QStringLiteral("다른 설치가 끝나기를 기다리는 중..."));
        });

    // What killed runs left in the cache goes on either road; an absent cache stays absent.
    if (const std::optional<QString> cache = existingCacheDir()) removeEarlierTemporaries(*cache);

    const QString root = resolveInstallRoot();
    const std::optional<InstallRecord> record = readInstallRecord();
    QStringList knownBundles{manifest.name + QStringLiteral(".app")};
    if (record) knownBundles << QFileInfo(record->path).fileName();
    if (QFileInfo(root).isDir()) restoreInterruptedPlacement(root, knownBundles);
    QStringList candidates;
    if (record) candidates << record->path;
    candidates << resolveAppInstallPath(manifest.name + QStringLiteral(".app"));

    for (const QString& candidate : candidates) {
        if (!isAlreadyInstalled(candidate, manifest.latestVersion)) continue;
        announce(InstallStage::syncingUpdater, QStringLiteral("Updater 모듈 동기화 중..."));
        const UpdaterSync updater = co_await ensureUpdaterInstalled(selfAppBundle());
        writeInstallRecord(candidate, manifest.latestVersion);
        announce(InstallStage::done, QStringLiteral("최신 버전이 이미 설치됨 (v%1)").arg(manifest.latestVersion));
        co_return InstallResult{candidate, updater};
    }

    requireWritableInstallRoot(root);
    // Unverified code only over TLS: without a digest, only https vouches for the bytes.
    if (!asset->sha256 && !asset->url.startsWith(QStringLiteral("https:"), Qt::CaseInsensitive))
        throw StateFailure(QStringLiteral("sha256 없는 http 아카이브는 받지 않음 (%1)").arg(asset->url));
    const QString cacheDir = resolveCacheDir();
    const QString stem = cacheDir + QLatin1Char('/') + QLatin1String(config::appId) + QLatin1Char('-') +
                         QString::number(epochMillis(systemClock().now()));
    const Temporaries temporaries{stem + QStringLiteral(".zip"), stem};

    announce(InstallStage::downloading, manifest.name + QStringLiteral(" 다운로드 중..."));
    const auto adapter = [&announce](const DownloadProgress& progress) {
        const QString message = QStringLiteral("다운로드 중... ") + fmtBytes(progress.received) + QLatin1Char('/') +
                                (progress.total ? fmtBytes(*progress.total) : QStringLiteral("?"));
        std::optional<double> fraction;
        if (progress.total && *progress.total != 0) fraction = double(progress.received) / double(*progress.total);
        announce(InstallStage::downloading, message, fraction);
    };
    co_await downloadZip(asset->url, temporaries.archive, asset->sha256, adapter, cancellation);
    // With release keys built in, a bucket alone cannot make us run anything: the
    // release must be signed by one of them.
    if (const QStringList keys = builtInReleaseKeys(); !keys.isEmpty()) {
        if (manifest.id != QLatin1String(config::appId))
            throw StateFailure(QStringLiteral("릴리스 서명 검증 실패: 다른 앱의 manifest (id=%1)").arg(manifest.id));
        const int key = verifyReleaseSignature(manifest.id, QLatin1String(config::platformKey), manifest.latestVersion,
                                               *asset, keys);
        log(QStringLiteral("[signature] 릴리스 서명 확인 (키 %1/%2)").arg(key + 1).arg(keys.size()));
    }

    announce(InstallStage::extracting, QStringLiteral("압축 해제 중..."));
    co_await extractZip(temporaries.archive, temporaries.extractDir, cancellation,
                        asset->sha256 ? ArchiveBytes::digestVerified : ArchiveBytes::unverified);
    pausePoint("after-extract");
    const std::optional<QString> found = findAppBundle(temporaries.extractDir);
    if (!found)
        throw StateFailure(
            QStringLiteral("추출된 디렉토리에서 앱 번들을 찾을 수 없음 (%1)").arg(temporaries.extractDir));
    const QString destination = resolveAppInstallPath(found->mid(found->lastIndexOf(QLatin1Char('/')) + 1));

    // Last point at which a closed window can still stop the run without touching the
    // installed bundle.
    cancellation.check();
    announce(InstallStage::syncingUpdater, QStringLiteral("Updater 모듈 동기화 중..."));
    const UpdaterSync updater = co_await ensureUpdaterInstalled(selfAppBundle());
    cancellation.check();
    co_await quitIfRunning(destination, selfAppBundle());

    announce(InstallStage::installing, QStringLiteral("설치 중..."));
    if (!QDir().mkpath(root)) throw FileSystemFailure(QStringLiteral("cannot create folder"), root);
    co_await placeBundle(*found, destination);
    if (record && record->path != destination) removeStaleBundle(record->path, destination, root);
    writeInstallRecord(destination, manifest.latestVersion);
    announce(InstallStage::done, QStringLiteral("설치 완료 (v%1)").arg(manifest.latestVersion));
    co_return InstallResult{destination, updater};
}

}  // namespace vantle
