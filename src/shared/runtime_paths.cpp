#include "shared/runtime_paths.h"

#include <QDir>
#include <QFileInfo>

#include "build_config.h"
#include "shared/failures.h"

namespace vantle {
namespace {

QString createdDir(const QString& path) {
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw FileSystemFailure(QStringLiteral("cannot create folder"), path);
    return path;
}

}  // namespace

QString resolveHomeDir() {
    const char* name = qEnvironmentVariableIsSet("HOME") ? "HOME" : "USERPROFILE";
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty()) throw StateFailure(QStringLiteral("HOME/USERPROFILE 환경변수 없음"));
    return value;
}

QString resolveNamespaceDir() {
    return resolveHomeDir() + QStringLiteral("/.") + QLatin1String(config::namespaceDirName);
}

QString resolveCacheDir() { return createdDir(resolveNamespaceDir() + QStringLiteral("/cache")); }

QString resolveLogDir() { return createdDir(resolveNamespaceDir() + QStringLiteral("/logs/installer")); }

QString resolveInstallRecordPath() {
    return createdDir(resolveNamespaceDir() + QStringLiteral("/installed")) + QLatin1Char('/') +
           QLatin1String(config::appId) + QStringLiteral(".json");
}

QString resolveUpdaterAppPath() {
    return resolveHomeDir() + QStringLiteral("/Library/Application Support/") + QLatin1String(config::appId) +
           QStringLiteral("/Updater.app");
}

QString resolveInstallRoot() { return QString::fromUtf8(config::installRoot); }

QString resolveAppInstallPath(const QString& name) { return resolveInstallRoot() + QLatin1Char('/') + name; }

}  // namespace vantle
