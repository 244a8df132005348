// The installer's own bundle: the updater copy, the stray-copy cleanup; and the launch.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "build_config.h"
#include "installer/installer.h"
#include "installer/installer_p.h"
#include "shared/failures.h"
#include "shared/logger.h"
#include "shared/process.h"
#include "shared/runtime_paths.h"
#include "shared/test_hooks.h"

namespace vantle {
namespace detail {

std::optional<QString> appBundleOfExecutable(const QString& executablePath) {
    const qsizetype at = executablePath.lastIndexOf(QStringLiteral(".app/"));
    if (at < 0) return std::nullopt;
    return executablePath.left(at + 4);
}

std::optional<QString> selfAppBundle() {
    // applicationFilePath() is absolute with links resolved (/proc/self/exe on Linux).
    return appBundleOfExecutable(QCoreApplication::applicationFilePath());
}

QCoro::Task<> ensureUpdaterInstalled(std::optional<QString> selfBundle) {
    if (!selfBundle) {
        log(QStringLiteral("selfAppBundle null — skip Updater 복사 (개발 모드일 수 있음)"));
        co_return;
    }
    const QString updater = resolveUpdaterAppPath();
    if (updater == *selfBundle) {
        log(QStringLiteral("이미 Updater 위치에서 실행 중 — skip self-copy"));
        co_return;
    }
    // A fresh copy, not a merge into the old one.
    if (QFileInfo(updater).isDir()) removeTree(updater);
    pausePoint("updater-copy");
    const QString parent = resolveHomeDir() + QStringLiteral("/Library/Application Support/") +
                           QLatin1String(config::appId);
    if (!QDir().mkpath(parent)) throw FileSystemFailure(QStringLiteral("cannot create folder"), parent);
    const QStringList arguments{QStringLiteral("-R"), *selfBundle, updater};
    const ProcessOutcome outcome = co_await runToCompletion(QStringLiteral("cp"), arguments);
    if (outcome.exitCode != 0)
        log(QStringLiteral("Updater 복사 실패: ") + outcome.standardError);
    else
        log(QStringLiteral("Updater 복사 완료 → ") + updater);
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

QCoro::Task<> cleanupStrayInstallerCopy(std::optional<QString> selfBundle) {
    if (!selfBundle) co_return;
    if (*selfBundle == resolveUpdaterAppPath()) co_return;  // the updater copy is never removed
    if (selfBundle->startsWith(QStringLiteral("/Volumes/"))) co_return;
    if (!isStrayCopy(*selfBundle, resolveHomeDir())) co_return;
    log(QStringLiteral("[stray] 끌어다 놓은 인스톨러 사본 제거 예약 → ") + *selfBundle);
    try {
        startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), removalLine(*selfBundle)});
    } catch (const std::exception& error) {
        log(QStringLiteral("[stray] 제거 예약 실패 (무시)"), error);
    }
}

QStringList launchCommand(const QString& appPath) {
#ifdef Q_OS_MACOS
    return {QStringLiteral("/usr/bin/open"), QStringLiteral("-n"), appPath};
#else
    // No LaunchServices here: run the bundle's main program as Info.plist names it.
    std::optional<QString> executable =
        readPlistString(appPath + QStringLiteral("/Contents/Info.plist"), QStringLiteral("CFBundleExecutable"));
    if (!executable) {
        executable = appPath.mid(appPath.lastIndexOf(QLatin1Char('/')) + 1);
        if (executable->endsWith(QStringLiteral(".app"))) executable->chop(4);
    }
    return {appPath + QStringLiteral("/Contents/MacOS/") + *executable};
#endif
}

}  // namespace detail

QCoro::Task<> launchApp(const QString& appPath) {
    const QString path = appPath;  // copied: the caller's string may not outlive the coroutine
    log(QStringLiteral("launchApp ") + path);
    QStringList command = detail::launchCommand(path);
    const QString program = command.takeFirst();
    startDetached(program, command);
    co_return;
}

QCoro::Task<> cleanupStrayInstallerCopy() { co_await detail::cleanupStrayInstallerCopy(detail::selfAppBundle()); }

}  // namespace vantle
