/*
 * Finds the bundle the program runs from, copies it to the updater location and schedules the
 * removal of a stray copy. Both tasks do nothing without a bundle and compare its path with
 * resolveUpdaterAppPath, so a program running as the updater neither replaces nor removes itself.
 * Copying waits for cp to finish, while removal is left to a detached shell that can outlive the
 * installer.
 */
#include "installer/self_bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/process.h"
#include "shared/runtime_paths.h"
#include "shared/test_hooks.h"

namespace vantle {

std::optional<QString> appBundleOfExecutable(const QString& executablePath) {
    // The last match wins, so a helper nested in another bundle gives the inner one. The 4 below
    // is the length of ".app": "/X/V.app/Contents/MacOS/v" matches at 4, and left(8) is
    // "/X/V.app".
    const qsizetype at = executablePath.lastIndexOf(QStringLiteral(".app/"));
    if (at < 0) return std::nullopt;
    return executablePath.left(at + 4);
}

std::optional<QString> selfAppBundle() {
    // applicationFilePath() is absolute with links resolved (/proc/self/exe on Linux).
    return appBundleOfExecutable(QCoreApplication::applicationFilePath());
}

QCoro::Task<UpdaterSync> ensureUpdaterInstalled(std::optional<QString> selfBundle) {
    if (!selfBundle) {
        log(QStringLiteral("selfAppBundle null — skip Updater 복사 (개발 모드일 수 있음)"));
        co_return UpdaterSync::skipped;
    }
    const QString updater = resolveUpdaterAppPath();
    // Must come before the removal below, which would otherwise delete the running bundle, the
    // very source of the copy.
    if (updater == *selfBundle) {
        log(QStringLiteral("이미 Updater 위치에서 실행 중 — skip self-copy"));
        co_return UpdaterSync::alreadyThere;
    }
    // A fresh copy, not a merge into the old one.
    if (QFileInfo(updater).isDir()) removeTree(updater);
    pausePoint("updater-copy");
    const QString parent = QFileInfo(updater).path();
    if (!QDir().mkpath(parent)) throw FileSystemFailure(QStringLiteral("cannot create folder"), parent);
    // cp -R makes updater itself the copy only while nothing is there; into an existing folder it
    // would put the bundle one level down.
    const QStringList arguments{QStringLiteral("-R"), *selfBundle, updater};
    const ProcessOutcome outcome = co_await runToCompletion(QStringLiteral("cp"), arguments);
    if (outcome.exitCode != 0) {
        log(QStringLiteral("Updater 복사 실패: ") + outcome.standardError);
        co_return UpdaterSync::failed;
    }
    log(QStringLiteral("Updater 복사 완료 → ") + updater);
    co_return UpdaterSync::copied;
}

bool isStrayCopy(const QString& bundlePath, const QString& home) {
    static const QRegularExpression systemWide(QStringLiteral("^/Applications/[^/]+\\.app$"));
    // home is escaped, so a dot in it is literal. [^/]+ allows no deeper folder:
    // "/Applications/Tools/V.app" is not a stray copy.
    const QRegularExpression personal(QStringLiteral("^") + QRegularExpression::escape(home) +
                                      QStringLiteral("/Applications/[^/]+\\.app$"));
    return systemWide.match(bundlePath).hasMatch() || personal.match(bundlePath).hasMatch();
}

QString removalLine(const QString& bundlePath) {
    QString quoted = bundlePath;
    // Inside single quotes the shell has no escape, so each apostrophe closes the quotes, adds an
    // escaped one and opens them again: It's.app becomes 'It'\''s.app'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QStringLiteral("sleep 3; rm -rf '") + quoted + QLatin1Char('\'');
}

QCoro::Task<> cleanupStrayInstallerCopy(std::optional<QString> selfBundle) {
    if (!selfBundle) co_return;
    if (*selfBundle == resolveUpdaterAppPath()) co_return;  // the updater copy is never removed
    // Matters when home itself lies under /Volumes, where isStrayCopy could otherwise match.
    if (selfBundle->startsWith(QStringLiteral("/Volumes/"))) co_return;
    if (!isStrayCopy(*selfBundle, resolveHomeDir())) co_return;
    log(QStringLiteral("[stray] 끌어다 놓은 인스톨러 사본 제거 예약 → ") + *selfBundle);
    try {
        startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), removalLine(*selfBundle)});
    } catch (const std::exception& error) {
        log(QStringLiteral("[stray] 제거 예약 실패 (무시)"), error);
    }
}

QCoro::Task<> cleanupStrayInstallerCopy() { co_await cleanupStrayInstallerCopy(selfAppBundle()); }

}  // namespace vantle
