// The release manifest: fetched afresh over HTTPS on every run, parsed strictly.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "installer/json_document.h"

namespace vantle {

class Cancellation;

struct PlatformAsset {
    QString url;
    // Expected SHA-256 in hex, any letter case; absent means the download is not verified.
    std::optional<QString> sha256;
    // Base64 Ed25519 signature of the release (see release_signature.h); only builds with
    // release keys look at it, so any other type reads as an empty, malformed text.
    std::optional<QString> signature;

    // Throws TypeFailure when "url" is not a string or "sha256" is neither a string nor absent/null.
    static PlatformAsset fromJson(const Json& object);
};

struct AppManifest {
    QString id;
    QString name;
    QString latestVersion;
    // In the order of the manifest text.
    std::vector<std::pair<QString, PlatformAsset>> platforms;

    // Reads "platforms", then "id", "name", "latestVersion", "releaseNotes", so the first
    // offending key decides the TypeFailure. Non-object platform members are skipped.
    static AppManifest fromJson(const Json& object);

    // The asset under platformKey ("macos"), if any.
    std::optional<PlatformAsset> assetFor() const;
    // The asset under another platform key (the release tooling's --platform).
    std::optional<PlatformAsset> assetFor(const QString& platform) const;
};

// GET <manifestBaseUrl>/corvane/manifest.macos.json?_t=<ms> with "Cache-Control: no-cache".
// Throws HttpFailure "manifest 조회 실패 <status>" for any status but 200, HttpFailure
// "manifest 가 너무 큼 (4194304 바이트 초과)" for a body past 4 MiB, FormatFailure
// for bytes that are not UTF-8 or text that is not JSON, TypeFailure for a document of
// the wrong shape, NetworkFailure for transport failures, and CancelledFailure.
QCoro::Task<AppManifest> fetchManifest(const Cancellation& cancellation);

// Body bytes to manifest: strict UTF-8, JSON, an object, fromJson. Also how the release
// tooling reads a manifest, so what it checks is what the installer will read.
AppManifest parseManifest(const QByteArray& body);

}  // namespace vantle
