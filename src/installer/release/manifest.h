// The release manifest: fetched afresh over HTTPS on every run, parsed strictly.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "release/json_document.h"
#include "shared/release_target.h"

namespace vantle {

class Cancellation;
class HttpSession;

struct PreviousRelease;

struct PlatformAsset {
    QString url;
    // Expected SHA-256 in hex, any letter case; absent means the download is not verified.
    std::optional<QString> sha256;
    // Base64 Ed25519 signature of the release (see release_signature.h); only builds with
    // release keys look at it, so any other type reads as an empty, malformed text.
    std::optional<QString> signature;
    // The same for the second version of the signed text, the one this installer checks.
    std::optional<QString> signatureV2;
    // The same for the third, which covers the file index too.
    std::optional<QString> signatureV3;
    // The same for the fourth, which also covers the index's length and the downgrade
    // allowance's bound.
    std::optional<QString> signatureV4;
    // The archive's length and the sum of its unpacked files' lengths, in bytes, when the
    // publisher gave them: what the free-space check counts on before the download.
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> unpackedSize;
    // The archive's file index (see file_index.h): where it is and its SHA-256, when the
    // publisher wrote one.
    std::optional<QString> indexUrl;
    std::optional<QString> indexSha256;
    // The index's length in bytes: its download is refused past it.
    std::optional<std::int64_t> indexSize;
    // Signed permission to install this release over a higher installed version; only a
    // JSON true counts, anything else reads as false (only builds with keys look at it).
    bool allowDowngrade = false;
    // The highest installed version the allowance may replace (the latest published when
    // it was given), so a replayed old allowance cannot take a newer installation back.
    std::optional<QString> downgradeUpTo;
    // The fifth signed text, which covers the values below too.
    std::optional<QString> signatureV5;
    // The oldest macOS the release runs on ("14.0"), from its bundle's Info.plist.
    std::optional<QString> minimumSystemVersion;
    // The share of machines (0–100) that take this release; absent: all of them.
    std::optional<int> rolloutPercent;
    // Halted by the release tooling (share 0): the share it had, for its resume. Not
    // signed and never acted on here; one that is not an integer from 0 to 100 is ignored.
    std::optional<int> haltedFrom;
    // The channel the manifest was published for; absent: the default one.
    std::optional<QString> channel;
    // The release this one replaces, for the machines outside the rollout.
    std::shared_ptr<const PreviousRelease> previous;
    // Binary patches of the release's files against earlier releases' (patch_list.h):
    // the list, its SHA-256 and length, and the object the patches lie in, by range.
    std::optional<QString> patchListUrl;
    std::optional<QString> patchListSha256;
    std::optional<std::int64_t> patchListSize;
    std::optional<QString> patchesUrl;
    // The sixth signed text, which covers the patch list.
    std::optional<QString> signatureV6;

    // Throws TypeFailure when "url" is not a string, "sha256", "indexUrl", "indexSha256",
    // "downgradeUpTo", "minimumSystemVersion" or "channel" is neither a string nor
    // absent/null, "size", "unpackedSize" or "indexSize" is neither a non-negative integer
    // nor absent/null, "rolloutPercent" is not an integer from 0 to 100, or "previous" is
    // not an object with a string "version" (a "previous" inside it is not read).
    static PlatformAsset fromJson(const Json& object);
    // The object fromJson reads back as this asset; absent members are left out.
    Json toJson() const;
};

// A platform object of an earlier release, with the version it installs.
struct PreviousRelease {
    QString version;
    PlatformAsset asset;
};

struct AppManifest {
    QString id;
    QString name;
    QString latestVersion;
    // In the order of the manifest text.
    std::vector<std::pair<QString, PlatformAsset>> platforms;
    std::optional<QString> releaseNotes;

    // Reads "platforms", then "id", "name", "latestVersion", "releaseNotes", so the first
    // offending key decides the TypeFailure. Non-object platform members are skipped.
    static AppManifest fromJson(const Json& object);
    // The document fromJson reads back as this manifest: "id", "name", "latestVersion",
    // "releaseNotes" when there are notes, then "platforms" in order.
    Json toJson() const;

    // The asset under a platform key, if any.
    std::optional<PlatformAsset> assetFor(const QString& platform) const;
};

// The name a channel's files carry after the platform key: "macos" for the default
// channel (empty), "macos.beta" for "beta".
QString platformFileName(const ReleaseTarget& target, const QString& channel);

// <manifestBaseUrl>/<appId>/manifest.<platformFileName>.json?_t=<epochMillis>
QString manifestUrl(const ReleaseTarget& target, std::int64_t epochMillis, const QString& channel = {});

// Body bytes to manifest: strict UTF-8, JSON, an object, fromJson. Also how the release
// tooling reads a manifest, so what it checks is what the installer will read.
AppManifest parseManifest(const QByteArray& body);

}  // namespace vantle
