#include "shared/runtime_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "shared/failures.h"

namespace vantle {
namespace {

// The installer's own hidden data folder in the home folder is "." + this name.
constexpr char kNamespaceDirName[] = "vantle-store";

QString createdDir(const QString& path) {
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw FileSystemFailure(QStringLiteral("cannot create folder"), path);
    return path;
}

// The hidden data folder holds the log, the record and the downloads: it is created
// readable by its owner only.
QString createdInNamespace(const QString& relative) {
    const QString folder = resolveNamespaceDir();
    if (!QFileInfo(folder).isDir()) {
        createdDir(QFileInfo(folder).path());
        QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return createdDir(folder + relative);
}

}  // namespace

QString resolveHomeDir() {
    const char* name = qEnvironmentVariableIsSet("HOME") ? "HOME" : "USERPROFILE";
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty()) throw StateFailure(QStringLiteral("HOME/USERPROFILE 환경변수 없음"), FailureCode::homeMissing);
    return value;
}

QString resolveNamespaceDir() { return resolveHomeDir() + QStringLiteral("/.") + QLatin1String(kNamespaceDirName); }

QString resolveCacheDir() { return createdInNamespace(QStringLiteral("/cache")); }

std::optional<QString> existingCacheDir() {
    const QString path = resolveNamespaceDir() + QStringLiteral("/cache");
    if (!QFileInfo(path).isDir()) return std::nullopt;
    return path;
}

QString resolveLogDir() { return createdInNamespace(QStringLiteral("/logs/installer")); }

QString resolveInstallLockPath() { return createdInNamespace(QString()) + QStringLiteral("/install.lock"); }

QString resolveInstallRecordPath(const ReleaseTarget& target) {
    return createdInNamespace(QStringLiteral("/installed")) + QLatin1Char('/') + target.appId + QStringLiteral(".json");
}

std::optional<QString> existingInstallRecordPath(const ReleaseTarget& target) {
    try {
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

QString resolveAppInstallPath(const ReleaseTarget& target, const QString& name) {
    return target.installRoot + QLatin1Char('/') + name;
}

}  // namespace vantle
