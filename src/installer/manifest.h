// The release manifest: fetched afresh over HTTPS on every run, parsed strictly.
#pragma once

#include <QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace vantle {

using Json = nlohmann::ordered_json;

struct PlatformAsset {
    QString url;
    // Expected SHA-256 in hex, any letter case; absent means the download is not verified.
    std::optional<QString> sha256;

    // Throws TypeFailure when "url" is not a string or "sha256" is neither a string nor absent/null.
    static PlatformAsset fromJson(const Json& object);
};

struct AppManifest {
    QString name;
    QString latestVersion;
    // In the order of the manifest text.
    std::vector<std::pair<QString, PlatformAsset>> platforms;

    // Reads "platforms", then "id", "name", "latestVersion", "releaseNotes", so the first
    // offending key decides the TypeFailure. Non-object platform members are skipped.
    static AppManifest fromJson(const Json& object);

    // The asset under platformKey ("macos"), if any.
    std::optional<PlatformAsset> assetFor() const;
};

// GET <manifestBaseUrl>/corvane/manifest.macos.json?_t=<ms> with "Cache-Control: no-cache".
// Throws HttpFailure "manifest 조회 실패 <status>" for any status but 200, FormatFailure
// for bytes that are not UTF-8 or text that is not JSON, TypeFailure for a document of
// the wrong shape, and NetworkFailure for transport failures.
QCoro::Task<AppManifest> fetchManifest();

namespace detail {
// Strict UTF-8, then JSON: FormatFailure for either; TypeFailure "<what> must be a JSON
// object" when the document is something else.
Json parseJsonObject(const QByteArray& bytes, const char* what);
QString manifestUrl(const QString& baseUrl, std::int64_t epochMillis);
QCoro::Task<AppManifest> fetchManifestFrom(QString baseUrl);
// Body bytes to manifest: strict UTF-8, JSON, an object, fromJson.
AppManifest parseManifest(const QByteArray& body);
}  // namespace detail

}  // namespace vantle
