#include "installer/manifest.h"

#include "build_config.h"
#include "installer/manifest_p.h"
#include "shared/cancellation.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/http_client.h"
#include "shared/logger.h"

namespace vantle {
namespace {

// A manifest is a few hundred bytes; anything past this is not one, and is not held.
constexpr qsizetype kManifestMaxBytes = 4 * 1024 * 1024;

// A member that is absent or null gives nothing.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // Points into the object passed in, so it must not outlive that object or a change to it.
    return &*it;
}

QString requiredString(const Json& object, const char* key) {
    const Json* value = member(object, key);
    // Missing, null and mistyped members fail with the same message; an empty string passes.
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

}  // namespace

PlatformAsset PlatformAsset::fromJson(const Json& object) {
    PlatformAsset asset;
    asset.url = requiredString(object, "url");
    asset.sha256 = optionalString(object, "sha256");
    if (const Json* signature = member(object, "signature"))
        asset.signature = signature->is_string() ? QString::fromStdString(signature->get<std::string>()) : QString();
    return asset;
}

AppManifest AppManifest::fromJson(const Json& object) {
    if (!object.is_object()) throw TypeFailure(QStringLiteral("the manifest must be a JSON object"));
    AppManifest manifest;
    if (const Json* platforms = member(object, "platforms")) {
        if (!platforms->is_object()) throw TypeFailure(QStringLiteral("\"platforms\" must be an object"));
        for (const auto& [key, value] : platforms->items()) {
            if (!value.is_object()) continue;
            manifest.platforms.emplace_back(QString::fromStdString(key), PlatformAsset::fromJson(value));
        }
    }
    manifest.id = requiredString(object, "id");
    manifest.name = requiredString(object, "name");
    manifest.latestVersion = requiredString(object, "latestVersion");
    optionalString(object, "releaseNotes");
    return manifest;
}

std::optional<PlatformAsset> AppManifest::assetFor() const { return assetFor(QLatin1String(config::platformKey)); }

std::optional<PlatformAsset> AppManifest::assetFor(const QString& platform) const {
    for (const auto& [key, asset] : platforms)
        if (key == platform) return asset;
    // The key must match exactly, letter case included.
    return std::nullopt;
}

QCoro::Task<AppManifest> fetchManifest(const Cancellation& cancellation) {
    co_return co_await detail::fetchManifestFrom(QString::fromUtf8(config::manifestBaseUrl), &cancellation);
}

AppManifest parseManifest(const QByteArray& body) {
    return AppManifest::fromJson(parseJsonObject(body, "the manifest"));
}

namespace detail {

QString manifestUrl(const QString& baseUrl, std::int64_t millis) {
    return QStringLiteral("%1/%2/manifest.%3.json?_t=%4")
        .arg(baseUrl, QLatin1String(config::appId), QLatin1String(config::platformKey))
        .arg(millis);
}

QCoro::Task<AppManifest> fetchManifestFrom(QString baseUrl, const Cancellation* cancellation) {
    const QString url = manifestUrl(baseUrl, epochMillis(systemClock().now()));
    log(QStringLiteral("manifest GET ") + url);
    QByteArray body;
    {
        HttpGet request(url, {{"Cache-Control", "no-cache"}});
        const auto tooLarge = [&url] {
            return HttpFailure(QStringLiteral("manifest 가 너무 큼 (%1 바이트 초과)").arg(kManifestMaxBytes), url);
        };
        request.onHead([&url, &tooLarge](const HttpHead& head) {
            if (head.status != 200) throw HttpFailure(QStringLiteral("manifest 조회 실패 %1").arg(head.status), url);
            if (head.contentLength && *head.contentLength > kManifestMaxBytes) throw tooLarge();
        });
        request.onChunk([&body, &tooLarge](const char* data, qsizetype size) {
            if (body.size() + size > kManifestMaxBytes) throw tooLarge();
            body.append(data, size);
        });
        co_await request.get(cancellation);
    }
    co_return parseManifest(body);
}

}  // namespace detail
}  // namespace vantle
