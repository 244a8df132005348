/*
 * Remembers where a bundle was installed, in a small JSON file whose path is resolved from the
 * release target. Reading passes the file's bytes to parseInstallRecord, which throws on malformed
 * input; writing takes its text from installRecordText. readInstallRecord and writeInstallRecord
 * catch those failures and log them, so a bad record does not stop an install.
 */
#include "place/install_record.h"

#include <QFileInfo>
#include <QSaveFile>

#include "release/json_document.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/runtime_paths.h"
#include "shared/test_hooks.h"

namespace vantle {
namespace {

// Missing and null alike; a string gives its text; any other type is a TypeFailure.
std::optional<QString> stringMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    // The end test must come first, since the iterator cannot be dereferenced when the key is
    // missing.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw TypeFailure(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

std::optional<InstallRecord> readInstallRecord(const ReleaseTarget& target) {
    try {
        const QString path = resolveInstallRecordPath(target);
        // Having no record yet is an ordinary case, so it returns without the log line that a
        // damaged record gets.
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
    // Turning away an empty path here keeps the promise that InstallRecord::path is never empty.
    if (!recorded || recorded->isEmpty()) return std::nullopt;
    // A number as "version" throws TypeFailure, so readInstallRecord then drops the whole record
    // even if its path is good.
    stringMember(document, "version");  // checked, not kept
    return InstallRecord{*recorded};
}

QByteArray installRecordText(const QString& bundlePath, const QString& version, const QString& updatedAt) {
    Json record = Json::object();
    record["path"] = bundlePath.toStdString();
    record["version"] = version.toStdString();
    record["updatedAt"] = updatedAt.toStdString();
    // dump() without an indent keeps the record on one line and escapes quotes and backslashes in
    // the path.
    return QByteArray::fromStdString(record.dump());
}

void writeInstallRecord(const ReleaseTarget& target, const QString& bundlePath, const QString& version) {
    try {
        const QString path = resolveInstallRecordPath(target);
        const QByteArray text = installRecordText(bundlePath, version, formatLocalStamp(systemClock().now()));
        // Written beside the record and renamed over it: a crash or a full disk leaves
        // the old record or the new one, never a torn one.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) throw FileSystemFailure(file.errorString(), path);
        // A short write counts as a failure. Leaving before commit() makes QSaveFile discard its
        // temporary file, so the old record stays.
        if (file.write(text) != text.size()) throw FileSystemFailure(file.errorString(), path);
        // Here the new text has been written but not renamed, so the old record is still the one
        // in place.
        pausePoint("record-write");
        // The rename happens in commit(), which also fails if an earlier write did, so its result
        // decides whether the record was replaced.
        if (!file.commit()) throw FileSystemFailure(file.errorString(), path);
        log(QStringLiteral("설치 기록 → %1 (v%2)").arg(bundlePath, version));
    } catch (const std::exception& error) {
        log(QStringLiteral("설치 기록 쓰기 실패 (무시)"), error);
    }
}

}  // namespace vantle
