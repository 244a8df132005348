/*
 * Builds the installer's paths as plain strings and creates folders only in the calls that go
 * through createdInNamespace. Paths in the data folder and the updater's path start from
 * resolveHomeDir, so its StateFailure reaches their callers, except in existingInstallRecordPath,
 * which turns it into an absent value.
 */
#include "shared/runtime_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "shared/failures.h"

namespace vantle {
namespace {

// The installer's own hidden data folder in the home folder is "." + this name.
constexpr char kNamespaceDirName[] = "vantle-store";

QString createdDir(const QString& path) {
    // mkpath also succeeds when the folder is already there, so repeated calls do no harm.
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw FileSystemFailure(QStringLiteral("cannot create folder"), path);
    return path;
}

// The hidden data folder holds the log, the record and the downloads: it is created
// readable by its owner only.
QString createdInNamespace(const QString& relative) {
    const QString folder = resolveNamespaceDir();
    // The owner-only mode is set at creation; a folder that already exists keeps the mode it has.
    if (!QFileInfo(folder).isDir()) {
        // mkdir makes a single level, so the parent has to exist first. Making the data folder
        // here, before mkpath runs below, matters because mkpath would give it default
        // permissions.
        createdDir(QFileInfo(folder).path());
        QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // relative is empty or starts with "/": "/cache" gives "<home>/.vantle-store/cache", and an
    // empty one gives the data folder itself.
    return createdDir(folder + relative);
}

}  // namespace

QString resolveHomeDir() {
    const char* name = qEnvironmentVariableIsSet("HOME") ? "HOME" : "USERPROFILE";
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty()) throw StateFailure(QStringLiteral("HOME/USERPROFILE 환경변수 없음"), FailureCode::homeMissing);
    // Root with a user's home (sudo keeping HOME) would leave that user folders and a lock
    // they cannot remove, and every later run of theirs would fail.
    struct stat info {};
    // The effective user is compared because it owns whatever gets created. As root, a HOME owned
    // by uid 1000 throws and one owned by uid 0 passes; a home that cannot be examined passes too.
    if (::geteuid() == 0 && ::stat(QFile::encodeName(value).constData(), &info) == 0 && info.st_uid != 0)
        throw StateFailure(QStringLiteral("root 로 실행 중인데 HOME(%1)이 다른 사용자(uid %2)의 것임 — 그 사용자로 "
                                          "실행하거나 sudo -H 로 실행하세요")
                               .arg(value)
                               .arg(info.st_uid),
                           FailureCode::homeOfAnotherUser);
    return value;
}

QString resolveNamespaceDir() { return resolveHomeDir() + QStringLiteral("/.") + QLatin1String(kNamespaceDirName); }

QString resolveCacheDir() { return createdInNamespace(QStringLiteral("/cache")); }

std::optional<QString> existingCacheDir() {
    // A missing home still throws here; only a missing cache folder gives nullopt.
    const QString path = resolveNamespaceDir() + QStringLiteral("/cache");
    if (!QFileInfo(path).isDir()) return std::nullopt;
    return path;
}

QString resolveLogDir() { return createdInNamespace(QStringLiteral("/logs/installer")); }

QString resolveChannelFilePath(const ReleaseTarget& target) {
    return resolveNamespaceDir() + QStringLiteral("/channel/") + target.appId;
}

QString resolveInstalledChannelPath(const ReleaseTarget& target) {
    return createdInNamespace(QStringLiteral("/installed")) + QLatin1Char('/') + target.appId +
           QStringLiteral(".channel");
}

QString resolveInstallIdPath() { return createdInNamespace(QString()) + QStringLiteral("/install-id"); }

QString resolveInstallLockPath() { return createdInNamespace(QString()) + QStringLiteral("/install.lock"); }

QString resolveInstallRecordPath(const ReleaseTarget& target) {
    return createdInNamespace(QStringLiteral("/installed")) + QLatin1Char('/') + target.appId + QStringLiteral(".json");
}

QString resolveKeptIndexPath(const ReleaseTarget& target) {
    return createdInNamespace(QStringLiteral("/installed")) + QLatin1Char('/') + target.appId +
           QStringLiteral(".index");
}

// platformFile is part of the name so that each manifest file keeps its own counter: appId "app"
// with "macos.beta" gives "app.macos.beta.timestamp-counter".
QString resolveTimestampCounterPath(const ReleaseTarget& target, const QString& platformFile) {
    return createdInNamespace(QStringLiteral("/installed")) + QLatin1Char('/') + target.appId + QLatin1Char('.') +
           platformFile + QStringLiteral(".timestamp-counter");
}

std::optional<QString> existingInstallRecordPath(const ReleaseTarget& target) {
    try {
        // Spelled out instead of calling resolveInstallRecordPath, which would create the folder;
        // the two must keep giving the same path.
        const QString path =
            resolveNamespaceDir() + QStringLiteral("/installed/") + target.appId + QStringLiteral(".json");
        if (QFileInfo::exists(path)) return path;
    } catch (const Failure&) {
        // No home: there is no record either.
    }
    return std::nullopt;
}

QString resolveUpdaterAppPath(const ReleaseTarget& target) {
    return resolveHomeDir() + QStringLiteral("/Library/Application Support/") + target.appId +
           QStringLiteral("/Updater.app");
}

// Starts from the target's install root and not from the home folder, so it works without HOME.
QString resolveAppInstallPath(const ReleaseTarget& target, const QString& name) {
    return target.installRoot + QLatin1Char('/') + name;
}

}  // namespace vantle
