/*
 * Converts the install record between JSON bytes and values: writing stores three strings, while
 * reading gives back only the path.
 */
#include "state/install_record.h"

#include "release/json_document.h"
#include "shared/failures.h"

namespace vantle {
namespace {

// Missing and null alike; a string gives its text; any other type is a TypeFailure.
std::optional<QString> stringMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw TypeFailure(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

std::optional<InstallRecord> parseInstallRecord(const QByteArray& bytes) {
    const Json document = parseJsonObject(bytes, "the install record");
    const std::optional<QString> recorded = stringMember(document, "path");
    if (!recorded || recorded->isEmpty()) return std::nullopt;
    // Called for its throw alone: a version of 3 rather than "3" rejects the whole record, while a
    // missing or null one passes.
    stringMember(document, "version");  // checked, not kept
    return InstallRecord{*recorded};
}

// path and version go in as strings, the type stringMember asks for on the way back;
// parseInstallRecord does not look at updatedAt.
QByteArray installRecordText(const QString& bundlePath, const QString& version, const QString& updatedAt) {
    Json record = Json::object();
    record["path"] = bundlePath.toStdString();
    record["version"] = version.toStdString();
    record["updatedAt"] = updatedAt.toStdString();
    return QByteArray::fromStdString(record.dump());
}

}  // namespace vantle
