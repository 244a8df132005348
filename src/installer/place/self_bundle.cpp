#include "place/self_bundle.h"

#include <fcntl.h>
#include <stdio.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstdio>

#include "place/placement.h"
#include "release/bundle.h"
#include "release/release_rules.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/process.h"
#include "shared/runtime_paths.h"
#include "shared/test_hooks.h"

namespace vantle {
namespace {

const QString kPartialSuffix = QStringLiteral(".partial-");

// Copies a killed run left beside the updater location.
void removeUnfinishedCopies(const QString& updater) {
    const QFileInfo info(updater);
    const QStringList names =
        info.dir().entryList({info.fileName() + kPartialSuffix + QLatin1Char('*')},
                             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = info.dir().filePath(name);
        safeDeleteDir(path);
        safeDelete(path);
        log(QStringLiteral("[updater] 끝나지 않은 사본 제거 → ") + path);
    }
}

// Two names exchanged in one step where the file system can; else the old one is moved
// aside first, for the moment between two renames.
bool exchange(const QString& a, const QString& b) {
    const QByteArray from = QFile::encodeName(a), to = QFile::encodeName(b);
#if defined(Q_OS_LINUX)
    return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0;
#elif defined(Q_OS_MACOS)
    return ::renamex_np(from.constData(), to.constData(), RENAME_SWAP) == 0;
#else
    return false;
#endif
}

// Puts the finished copy at the updater location; the old copy goes only afterwards, once
// the new one's name is durable. The copy itself is durable before it is renamed.
void swapIn(const QString& partial, const QString& updater) {
    flushTree(partial);
    const QFileInfo current(updater);
    if (!current.exists() && !current.isSymLink()) {
        renameEntry(partial, updater, /*folder=*/true);
        flushFolderOf(updater);
        return;
    }
    if (exchange(partial, updater)) {
        flushFolderOf(updater);
        removeTree(partial);  // now the old copy
        return;
    }
    const QString old = partial + QStringLiteral("-old");
    if (std::rename(QFile::encodeName(updater).constData(), QFile::encodeName(old).constData()) != 0)
        throwErrno(QStringLiteral("cannot rename to %1").arg(old), updater);
    renameEntry(partial, updater, /*folder=*/true);
    flushFolderOf(updater);
    removeTree(old);
}

}  // namespace

std::optional<QString> appBundleOfExecutable(const QString& executablePath) {
    const qsizetype at = executablePath.lastIndexOf(QStringLiteral(".app/"));
    if (at < 0) return std::nullopt;
    return executablePath.left(at + 4);
}

std::optional<QString> selfAppBundle() {
    // applicationFilePath() is absolute with links resolved (/proc/self/exe on Linux).
    return appBundleOfExecutable(QCoreApplication::applicationFilePath());
}

bool isTranslocated(const QString& bundlePath) { return bundlePath.contains(QStringLiteral("/AppTranslocation/")); }

std::optional<InstallerIdentity> installerIdentity(const QString& bundle) {
    const std::optional<QString> version = readInstalledVersion(bundle);
    if (!version) return std::nullopt;
    QStringList keys =
        readPlistString(bundle + QStringLiteral("/Contents/Info.plist"), QStringLiteral("VantleReleasePublicKeys"))
            .value_or(QString())
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (QString& key : keys) key = key.trimmed();
    keys.removeAll(QStringLiteral("none"));
    return InstallerIdentity{*version, keys};
}

UpdaterReplacement updaterReplacement(const std::optional<InstallerIdentity>& copy,
                                      const std::optional<InstallerIdentity>& self) {
    if (!copy || !self) return UpdaterReplacement::replace;
    if (compareVersions(copy->version, self->version) > 0) return UpdaterReplacement::keepNewer;
    if (!copy->releaseKeys.isEmpty() && self->releaseKeys.isEmpty()) return UpdaterReplacement::keepKeyed;
    for (const QString& key : copy->releaseKeys)
        if (!self->releaseKeys.contains(key)) return UpdaterReplacement::keepMoreKeys;
    return UpdaterReplacement::replace;
}

QCoro::Task<UpdaterSync> ensureUpdaterInstalled(const ReleaseTarget& target, std::optional<QString> selfBundle) {
    if (!selfBundle) {
        log(QStringLiteral("selfAppBundle null — skip Updater 복사 (개발 모드일 수 있음)"));
        co_return UpdaterSync::skipped;
    }
    // macOS runs a quarantined download from a random read-only copy. Its bytes are this
    // installer's all the same, so the updater copy is made from there (without the
    // quarantine, below); only the stray-copy removal must not trust that path.
    if (isTranslocated(*selfBundle))
        log(QStringLiteral("[updater] 격리된 임시 위치에서 실행 중 — 그 사본을 Updater 로 복사함 (%1)")
                .arg(*selfBundle));
    const QString updater = resolveUpdaterAppPath(target);
    if (updater == *selfBundle) {
        log(QStringLiteral("이미 Updater 위치에서 실행 중 — skip self-copy"));
        co_return UpdaterSync::alreadyThere;
    }
    const std::optional<InstallerIdentity> copy = installerIdentity(updater);
    const std::optional<InstallerIdentity> self = installerIdentity(*selfBundle);
    switch (updaterReplacement(copy, self)) {
        case UpdaterReplacement::replace:
            break;
        case UpdaterReplacement::keepNewer:
            log(QStringLiteral("[updater] 더 새로운 Updater 사본을 유지 (사본 %1, 이 인스톨러 %2)")
                    .arg(copy->version, self->version));
            co_return UpdaterSync::kept;
        case UpdaterReplacement::keepKeyed:
            log(QStringLiteral("[updater] 릴리스 서명을 확인하는 Updater 사본을 서명 키 없는 인스톨러로 바꾸지 않음"));
            co_return UpdaterSync::kept;
        case UpdaterReplacement::keepMoreKeys:
            log(QStringLiteral("[updater] 이 인스톨러가 모르는 서명 키를 신뢰하는 Updater 사본을 유지"));
            co_return UpdaterSync::kept;
    }
    const QString parent = QFileInfo(updater).path();
    if (!QDir().mkpath(parent)) throw FileSystemFailure(QStringLiteral("cannot create folder"), parent);
    removeUnfinishedCopies(updater);
    // A fresh copy beside the old one, swapped in only once complete: the updater is never
    // missing, never half-copied, never merged into or nested in the old copy.
    const QString partial = updater + kPartialSuffix + QString::number(epochMillis(systemClock().now()));
    const QStringList arguments{QStringLiteral("-R"), *selfBundle, partial};
    const ProcessOutcome outcome = co_await runToCompletion(QStringLiteral("/bin/cp"), arguments);
    pausePoint("updater-copy");
    if (outcome.exitCode != 0) {
        safeDeleteDir(partial);
        log(QStringLiteral("Updater 복사 실패: ") + outcome.standardError);
        co_return UpdaterSync::failed;
    }
#ifdef Q_OS_MACOS
    // cp keeps the download's quarantine: the copy would be translocated when opened.
    const ProcessOutcome cleared = co_await runToCompletion(
        QStringLiteral("/usr/bin/xattr"), {QStringLiteral("-dr"), QStringLiteral("com.apple.quarantine"), partial});
    log(cleared.exitCode == 0 ? QStringLiteral("[updater] quarantine 속성 제거 → ") + partial
                              : QStringLiteral("[updater] quarantine 속성 제거 실패 (무시): ") + cleared.standardError);
#endif
    swapIn(partial, updater);
    log(QStringLiteral("Updater 복사 완료 → ") + updater);
    co_return UpdaterSync::copied;
}

bool isStrayCopy(const QString& bundlePath, const QString& home) {
    static const QRegularExpression systemWide(QStringLiteral("^/Applications/[^/]+\\.app$"));
    const QRegularExpression personal(QStringLiteral("^") + QRegularExpression::escape(home) +
                                      QStringLiteral("/Applications/[^/]+\\.app$"));
    return systemWide.match(bundlePath).hasMatch() || personal.match(bundlePath).hasMatch();
}

QString removalLine(const QString& bundlePath) {
    QString quoted = bundlePath;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QStringLiteral("sleep 3; rm -rf '") + quoted + QLatin1Char('\'');
}

QCoro::Task<> cleanupStrayInstallerCopy(const ReleaseTarget& target, std::optional<QString> selfBundle,
                                        UpdaterSync updater) {
    if (!selfBundle) co_return;
    if (*selfBundle == resolveUpdaterAppPath(target)) co_return;  // the updater copy is never removed
    if (isTranslocated(*selfBundle)) co_return;                   // not where the user put it
    if (selfBundle->startsWith(QStringLiteral("/Volumes/"))) co_return;
    if (!isStrayCopy(*selfBundle, resolveHomeDir())) co_return;
    // Without a working updater copy this copy is the user's only installer.
    if (updater == UpdaterSync::failed) {
        log(QStringLiteral("[stray] Updater 사본이 없어 인스톨러 사본을 남김 → ") + *selfBundle);
        co_return;
    }
    log(QStringLiteral("[stray] 끌어다 놓은 인스톨러 사본 제거 예약 → ") + *selfBundle);
    try {
        startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), removalLine(*selfBundle)});
    } catch (const std::exception& error) {
        log(QStringLiteral("[stray] 제거 예약 실패 (무시)"), error);
    }
}

QCoro::Task<> cleanupStrayInstallerCopy(const ReleaseTarget& target, UpdaterSync updater) {
    co_await cleanupStrayInstallerCopy(target, selfAppBundle(), updater);
}

}  // namespace vantle
