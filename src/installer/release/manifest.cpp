/*
 * Reads the release manifest from JSON into AppManifest and PlatformAsset, writes both back, and
 * builds the URL it is fetched from. parseManifest leads from the bytes through parseJsonObject to
 * the fromJson functions, which use the small readers at the top; these settle whether a wrong
 * type stops the reading or is passed over. To those readers null is the same as an absent key.
 * What fromJson stores has its counterpart in toJson, so a new key must be added to both.
 */
#include "release/manifest.h"

#include "shared/failures.h"

namespace vantle {
namespace {

// A member that is absent or null gives nothing.
const Json* member(const Json& object, const char* key) {
    // find gives end() for a missing key, while operator[] on a const object requires the key to
    // exist. The returned pointer points into object and is valid no longer than it.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

QString requiredString(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string())
        throw TypeFailure(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return QString::fromStdString(value->get<std::string>());
}

std::optional<QString> optionalString(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string())
        throw TypeFailure(QStringLiteral("\"%1\" must be a string or absent").arg(QLatin1String(key)));
    return QString::fromStdString(value->get<std::string>());
}

// A number written with a decimal point is refused, so 5.0 fails where 5 passes. An integer above
// the signed 64-bit range, such as 9223372036854775808, turns negative in get and is refused by
// the same test.
std::optional<std::int64_t> optionalLength(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number_integer() || value->get<std::int64_t>() < 0)
        throw TypeFailure(QStringLiteral("\"%1\" must be a non-negative integer or absent").arg(QLatin1String(key)));
    return value->get<std::int64_t>();
}

// A value the signed texts carry, where they write "none" (or "default" for the channel)
// for an absent one: refused as a value, so a text signed for an absent field can never
// verify with the field present.
std::optional<QString> signedValue(const Json& object, const char* key) {
    std::optional<QString> value = optionalString(object, key);
    // Both words are refused under each key read this way, and only in this exact spelling.
    if (value && (*value == QStringLiteral("none") || *value == QStringLiteral("default")))
        throw TypeFailure(QStringLiteral("\"%1\" must not be \"%2\", the signed texts' word for an absent value")
                              .arg(QLatin1String(key), *value));
    return value;
}

// requiredString throws for a missing or null key, so the optional from signedValue has a value
// when it is dereferenced.
QString requiredSignedValue(const Json& object, const char* key) {
    requiredString(object, key);  // present, a string
    return *signedValue(object, key);
}

// Only keyed builds read a signature, and to them any other type is a malformed one.
std::optional<QString> signatureText(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    // A number such as 42 gives an empty string, not the nullopt of an absent key, so a caller can
    // still tell that a signature was given.
    return value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

}  // namespace

PlatformAsset PlatformAsset::fromJson(const Json& object) {
    PlatformAsset asset;
    asset.url = requiredString(object, "url");
    asset.sha256 = signedValue(object, "sha256");
    asset.signature = signatureText(object, "signature");
    asset.signatureV2 = signatureText(object, "signatureV2");
    asset.signatureV3 = signatureText(object, "signatureV3");
    asset.signatureV4 = signatureText(object, "signatureV4");
    asset.size = optionalLength(object, "size");
    asset.unpackedSize = optionalLength(object, "unpackedSize");
    asset.indexUrl = optionalString(object, "indexUrl");
    asset.indexSha256 = signedValue(object, "indexSha256");
    asset.indexSize = optionalLength(object, "indexSize");
    asset.downgradeUpTo = signedValue(object, "downgradeUpTo");
    const Json* allowDowngrade = member(object, "allowDowngrade");
    // Only a JSON true counts; "true" in quotes or 1 leaves the flag false and throws nothing.
    asset.allowDowngrade = allowDowngrade && allowDowngrade->is_boolean() && allowDowngrade->get<bool>();
    asset.signatureV5 = signatureText(object, "signatureV5");
    asset.signatureV6 = signatureText(object, "signatureV6");
    asset.patchListUrl = optionalString(object, "patchListUrl");
    asset.patchListSha256 = signedValue(object, "patchListSha256");
    asset.patchListSize = optionalLength(object, "patchListSize");
    asset.patchesUrl = optionalString(object, "patchesUrl");
    asset.minimumSystemVersion = signedValue(object, "minimumSystemVersion");
    asset.channel = signedValue(object, "channel");
    // 0 is a valid share and stays distinct from an absent one; 101 or 12.5 fails the whole asset.
    if (const Json* percent = member(object, "rolloutPercent")) {
        if (!percent->is_number_integer() || percent->get<std::int64_t>() < 0 || percent->get<std::int64_t>() > 100)
            throw TypeFailure(QStringLiteral("\"rolloutPercent\" must be an integer from 0 to 100 or absent"));
        asset.rolloutPercent = int(percent->get<std::int64_t>());
    }
    // The release tooling's own note; installers act on the share alone, so a malformed
    // one fails nothing.
    if (const Json* halted = member(object, "haltedFrom");
        halted && halted->is_number_integer() && halted->get<std::int64_t>() >= 0 && halted->get<std::int64_t>() <= 100)
        asset.haltedFrom = int(halted->get<std::int64_t>());
    if (const Json* previous = member(object, "previous")) {
        if (!previous->is_object()) throw TypeFailure(QStringLiteral("\"previous\" must be an object or absent"));
        // Without its own "previous" the copy ends the recursion into fromJson after one step: of
        // releases 3, 2 and 1 nested in each other, 3 keeps 2, and 1 is dropped unread.
        Json inner = *previous;
        inner.erase("previous");  // one release back is all a machine outside needs
        inner.erase("version");
        auto release = std::make_shared<PreviousRelease>();
        release->version = requiredSignedValue(*previous, "version");
        release->asset = PlatformAsset::fromJson(inner);
        asset.previous = std::move(release);
    }
    return asset;
}

AppManifest AppManifest::fromJson(const Json& object) {
    if (!object.is_object()) throw TypeFailure(QStringLiteral("the manifest must be a JSON object"));
    AppManifest manifest;
    if (const Json* platforms = member(object, "platforms")) {
        if (!platforms->is_object()) throw TypeFailure(QStringLiteral("\"platforms\" must be an object"));
        for (const auto& [key, value] : platforms->items()) {
            // A platform whose value is no object is passed over, but an object with a malformed
            // required or checked field throws and fails the whole manifest, whichever platform it
            // belongs to.
            if (!value.is_object()) continue;
            manifest.platforms.emplace_back(QString::fromStdString(key), PlatformAsset::fromJson(value));
        }
    }
    manifest.id = requiredString(object, "id");
    manifest.name = requiredString(object, "name");
    manifest.latestVersion = requiredSignedValue(object, "latestVersion");
    manifest.releaseNotes = optionalString(object, "releaseNotes");
    return manifest;
}

// The keys come out in the order of these assignments, as Json keeps insertion order. Optional
// values are tested for presence, not for value, so a size or share of 0 is still written.
Json PlatformAsset::toJson() const {
    Json object = Json::object();
    object["url"] = url.toStdString();
    if (sha256) object["sha256"] = sha256->toStdString();
    if (signature) object["signature"] = signature->toStdString();
    if (signatureV2) object["signatureV2"] = signatureV2->toStdString();
    if (signatureV3) object["signatureV3"] = signatureV3->toStdString();
    if (signatureV4) object["signatureV4"] = signatureV4->toStdString();
    if (size) object["size"] = *size;
    if (unpackedSize) object["unpackedSize"] = *unpackedSize;
    if (indexUrl) object["indexUrl"] = indexUrl->toStdString();
    if (indexSha256) object["indexSha256"] = indexSha256->toStdString();
    if (indexSize) object["indexSize"] = *indexSize;
    // False is left out, which fromJson reads back as false.
    if (allowDowngrade) object["allowDowngrade"] = true;
    if (downgradeUpTo) object["downgradeUpTo"] = downgradeUpTo->toStdString();
    if (signatureV5) object["signatureV5"] = signatureV5->toStdString();
    if (signatureV6) object["signatureV6"] = signatureV6->toStdString();
    if (patchListUrl) object["patchListUrl"] = patchListUrl->toStdString();
    if (patchListSha256) object["patchListSha256"] = patchListSha256->toStdString();
    if (patchListSize) object["patchListSize"] = *patchListSize;
    if (patchesUrl) object["patchesUrl"] = patchesUrl->toStdString();
    if (minimumSystemVersion) object["minimumSystemVersion"] = minimumSystemVersion->toStdString();
    if (rolloutPercent) object["rolloutPercent"] = *rolloutPercent;
    if (haltedFrom) object["haltedFrom"] = *haltedFrom;
    if (channel) object["channel"] = channel->toStdString();
    if (previous) {
        // The version belongs to the release and not to its asset, so it is added to the asset's
        // object here, where fromJson looks for it.
        Json inner = previous->asset.toJson();
        inner["version"] = previous->version.toStdString();
        object["previous"] = std::move(inner);
    }
    return object;
}

Json AppManifest::toJson() const {
    Json object = Json::object();
    object["id"] = id.toStdString();
    object["name"] = name.toStdString();
    object["latestVersion"] = latestVersion.toStdString();
    if (releaseNotes) object["releaseNotes"] = releaseNotes->toStdString();
    Json assets = Json::object();
    for (const auto& [key, asset] : platforms) assets[key.toStdString()] = asset.toJson();
    object["platforms"] = assets;
    return object;
}

std::optional<PlatformAsset> AppManifest::assetFor(const QString& platform) const {
    // Keys are compared exactly, letter case included, and the caller gets a copy of the asset.
    for (const auto& [key, asset] : platforms)
        if (key == platform) return asset;
    return std::nullopt;
}

AppManifest parseManifest(const QByteArray& body) {
    return AppManifest::fromJson(parseJsonObject(body, "the manifest"));
}

// The dot comes only with a channel: "mac" and "beta" give "mac.beta", while "mac" and an empty
// channel give "mac".
QString platformFileName(const ReleaseTarget& target, const QString& channel) {
    return channel.isEmpty() ? target.platformKey : target.platformKey + QLatin1Char('.') + channel;
}

// The time in _t changes the URL from one moment to the next, so a cache that goes by the whole
// URL does not answer with an older manifest. Two calls with the same millis give the same URL.
QString manifestUrl(const ReleaseTarget& target, std::int64_t millis, const QString& channel) {
    return QStringLiteral("%1/%2/manifest.%3.json?_t=%4")
        .arg(target.manifestBaseUrl, target.appId, platformFileName(target, channel))
        .arg(millis);
}

}  // namespace vantle
