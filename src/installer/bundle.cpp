#include "installer/bundle.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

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

// Depth-first, each folder before its contents, in the order the file system gives, links
// followed; a link that leads back to a folder already on the current path is not
// descended into again, so loops end. Links that lead out of the searched folder count
// but are not entered: an archive must not make the search walk (and pick a bundle from)
// the rest of the disk. The walk goes on past the first bundle, so a folder that cannot
// be listed fails the search wherever it is, but only the first bundle is kept: memory
// stays flat however many files the app holds.
void walk(const QString& dirPath, const QString& top, QStringList& ancestors, std::optional<QString>& found) {
    if (!QFileInfo(dirPath).isDir() || !QFileInfo(dirPath).isReadable())
        throw FileSystemFailure(QStringLiteral("cannot list folder"), dirPath);
    const QString prefix = dirPath.endsWith(QLatin1Char('/')) ? dirPath : dirPath + QLatin1Char('/');
    QDirIterator entries(dirPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (entries.hasNext()) {
        entries.next();
        const QFileInfo entry = entries.fileInfo();
        const QString path = prefix + entry.fileName();
        if (!entry.isDir()) continue;  // follows links; a broken link is not a folder
        if (!found && path.endsWith(QStringLiteral(".app"))) found = path;
        const QString real = entry.canonicalFilePath();
        if (real.isEmpty() || ancestors.contains(real)) continue;
        if (entry.isSymLink() && !real.startsWith(top + QLatin1Char('/'))) continue;
        ancestors << real;
        walk(path, top, ancestors, found);
        ancestors.removeLast();
    }
}

}  // namespace

std::optional<QString> findAppBundle(const QString& dir) {
    std::optional<QString> found;
    const QString top = QFileInfo(dir).canonicalFilePath();
    QStringList ancestors{top};
    walk(dir, top, ancestors, found);
    return found;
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
