// The install record and the installed-version probe.
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include "installer/installer_p.h"
#include "installer/manifest.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/logger.h"
#include "shared/runtime_paths.h"
#include "shared/test_hooks.h"
#include "shared/text.h"

namespace vantle::detail {
namespace {

QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemFailure(file.errorString(), path);
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw FileSystemFailure(file.errorString(), path);
    return bytes;
}

// Missing and null alike; a string gives its text; any other type is a TypeFailure.
std::optional<QString> stringMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw TypeFailure(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

std::optional<InstallRecord> readInstallRecord() {
    try {
        const QString path = resolveInstallRecordPath();
        if (!QFileInfo::exists(path)) return std::nullopt;
        return parseInstallRecord(readWhole(path));
    } catch (const std::exception& error) {
        log(QStringLiteral("설치 기록 읽기 실패 (무시)"), error);
        return std::nullopt;
    }
}

std::optional<InstallRecord> parseInstallRecord(const QByteArray& bytes) {
    const Json document = parseJsonObject(bytes, "the install record");
    const std::optional<QString> recorded = stringMember(document, "path");
    // Tested before the version: {"path":"","version":3} counts as absent, while
    // {"path":"/a","version":3} goes on and throws TypeFailure.
    if (!recorded || recorded->isEmpty()) return std::nullopt;
    stringMember(document, "version");  // checked, not kept
    return InstallRecord{*recorded};
}

QByteArray installRecordText(const QString& bundlePath, const QString& version, const QString& updatedAt) {
    Json record = Json::object();
    record["path"] = bundlePath.toStdString();
    record["version"] = version.toStdString();
    record["updatedAt"] = updatedAt.toStdString();
    return QByteArray::fromStdString(record.dump());
}

void writeInstallRecord(const QString& bundlePath, const QString& version) {
    try {
        const QString path = resolveInstallRecordPath();
        const QByteArray text = installRecordText(bundlePath, version, formatLocalStamp(systemClock().now()));
        // Written beside the record and renamed over it: a crash or a full disk leaves
        // the old record or the new one, never a torn one.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) throw FileSystemFailure(file.errorString(), path);
        if (file.write(text) != text.size()) throw FileSystemFailure(file.errorString(), path);
        pausePoint("record-write");
        if (!file.commit()) throw FileSystemFailure(file.errorString(), path);
        log(QStringLiteral("설치 기록 → %1 (v%2)").arg(bundlePath, version));
    } catch (const std::exception& error) {
        log(QStringLiteral("설치 기록 쓰기 실패 (무시)"), error);
    }
}

std::optional<QString> plistString(const QString& plistText, const QString& key) {
    const QRegularExpression pattern(QStringLiteral("<key>") + QRegularExpression::escape(key) +
                                     QStringLiteral("</key>\\s*<string>([^<]+)</string>"));
    const QRegularExpressionMatch match = pattern.match(plistText);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

std::optional<QString> readPlistString(const QString& plistPath, const QString& key) {
    try {
        if (!QFileInfo(plistPath).isFile()) return std::nullopt;
        return plistStringFromBytes(readWhole(plistPath), key);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> plistStringFromBytes(const QByteArray& bytes, const QString& key) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return plistString(QString::fromUtf8(bytes), key);
}

std::optional<QString> readInstalledVersion(const QString& bundlePath) {
    return readPlistString(bundlePath + QStringLiteral("/Contents/Info.plist"),
                           QStringLiteral("CFBundleShortVersionString"));
}

}  // namespace vantle::detail
