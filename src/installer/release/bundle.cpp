#include "release/bundle.h"

#include <QDir>
#include <QFileInfo>
#include <QFileInfoList>
#include <QRegularExpression>
#include <functional>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/process.h"
#include "shared/text.h"

namespace vantle {
namespace {

std::optional<QString> plistString(const QString& plistText, const QString& key) {
    const QRegularExpression pattern(QStringLiteral("<key>") + QRegularExpression::escape(key) +
                                     QStringLiteral("</key>\\s*<string>([^<]+)</string>"));
    const QRegularExpressionMatch match = pattern.match(plistText);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

}  // namespace

bool isOutermostBundlePath(const QString& relativePath) {
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i)
        if (parts[i].endsWith(QStringLiteral(".app"))) return i == parts.size() - 1;
    return false;
}

BundleSearch outermostBundles(const QString& dir) {
    BundleSearch found;
    const std::function<void(const QString&)> visit = [&](const QString& folder) {
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            const QString relative = QDir(dir).relativeFilePath(entry.filePath());
            if (isOutermostBundlePath(relative) && entry.isSymLink()) {
                found.links.push_back({entry.filePath(), entry.symLinkTarget()});
            } else if (isOutermostBundlePath(relative) && entry.isDir()) {
                found.folders << entry.filePath();
            } else if (entry.isDir() && !entry.isSymLink()) {
                visit(entry.filePath());
            }
        }
    };
    visit(dir);
    return found;
}

QString theOneBundle(const QString& dir) {
    const BundleSearch found = outermostBundles(dir);
    if (!found.links.empty())
        throw StateFailure(QStringLiteral("아카이브 속 앱 번들이 폴더가 아닌 링크임: %1 → %2")
                               .arg(found.links.front().first, found.links.front().second),
                           FailureCode::bundleNotSingle);
    if (found.folders.isEmpty())
        throw StateFailure(QStringLiteral("추출된 디렉토리에서 앱 번들을 찾을 수 없음 (%1)").arg(dir),
                           FailureCode::bundleMissing);
    if (found.folders.size() > 1)
        throw StateFailure(
            QStringLiteral("아카이브에 앱 번들이 둘 이상 있음: %1").arg(found.folders.join(QStringLiteral(", "))),
            FailureCode::bundleNotSingle);
    return found.folders.front();
}

std::optional<QString> plistStringFromBytes(const QByteArray& bytes, const QString& key) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return plistString(QString::fromUtf8(bytes), key);
}

std::optional<QString> readPlistString(const QString& plistPath, const QString& key) {
    try {
        if (!QFileInfo(plistPath).isFile()) return std::nullopt;
        return plistStringFromBytes(readWhole(plistPath), key);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> readInstalledVersion(const QString& bundlePath) {
    return readPlistString(bundlePath + QStringLiteral("/Contents/Info.plist"),
                           QStringLiteral("CFBundleShortVersionString"));
}

bool isAlreadyInstalled(const QString& bundlePath, const QString& version) {
    if (!QFileInfo(bundlePath).isDir()) return false;
    const std::optional<QString> installed = readInstalledVersion(bundlePath);
    return installed && *installed == version;
}

QString mainProgramOf(const QString& bundlePath) {
    std::optional<QString> executable =
        readPlistString(bundlePath + QStringLiteral("/Contents/Info.plist"), QStringLiteral("CFBundleExecutable"));
    if (!executable) {
        executable = bundlePath.mid(bundlePath.lastIndexOf(QLatin1Char('/')) + 1);
        if (executable->endsWith(QStringLiteral(".app"))) executable->chop(4);
    }
    return bundlePath + QStringLiteral("/Contents/MacOS/") + *executable;
}

bool hasMainProgram(const QString& bundlePath) { return QFileInfo(mainProgramOf(bundlePath)).isFile(); }

QStringList launchCommand(const QString& appPath) {
#ifdef Q_OS_MACOS
    // Without -n: an app that is already running is brought forward, not started twice.
    return {QStringLiteral("/usr/bin/open"), appPath};
#else
    // No LaunchServices here: run the bundle's main program as Info.plist names it.
    return {mainProgramOf(appPath)};
#endif
}

QCoro::Task<> launchApp(const QString& appPath) {
    const QString path = appPath;  // copied: the caller's string may not outlive the coroutine
    log(QStringLiteral("launchApp ") + path);
    QStringList command = launchCommand(path);
    const QString program = command.takeFirst();
#ifdef Q_OS_MACOS
    // open(1) returns once LaunchServices has started the app, or refused to.
    const ProcessOutcome outcome = co_await runToCompletion(program, command);
    if (outcome.exitCode != 0) throw ProcessFailure(program, command, outcome.standardError);
#else
    startDetached(program, command);
    co_return;
#endif
}

QCoro::Task<> requireIntactCodeSignature(QString bundlePath) {
#ifdef Q_OS_MACOS
    if (!QFileInfo(bundlePath + QStringLiteral("/Contents/_CodeSignature")).isDir()) co_return;
    // What Gatekeeper would call a damaged app is refused here, while the old one still stands.
    const ProcessOutcome outcome = co_await runToCompletion(
        QStringLiteral("/usr/bin/codesign"),
        {QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict"), bundlePath});
    if (outcome.exitCode != 0)
        throw StateFailure(
            QStringLiteral("앱 번들의 코드 서명이 맞지 않음 (codesign): ") + outcome.standardError.trimmed(),
            FailureCode::codeSignatureBroken);
    log(QStringLiteral("[codesign] 코드 서명 확인 → ") + bundlePath);
#else
    Q_UNUSED(bundlePath);
    co_return;
#endif
}

}  // namespace vantle
