// The installed-version probe and the launch.
#include "installer/bundle.h"

#include <QFileInfo>
#include <QRegularExpression>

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

QCoro::Task<> launchApp(const QString& appPath) {
    const QString path = appPath;  // copied: the caller's string may not outlive the coroutine
    log(QStringLiteral("launchApp ") + path);
    QStringList command = launchCommand(path);
    const QString program = command.takeFirst();
    startDetached(program, command);
    co_return;
}

}  // namespace vantle
