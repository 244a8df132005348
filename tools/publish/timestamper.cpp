#include "timestamper.h"

#include <QRegularExpression>

#include "release/release_timestamp.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/sha256.h"
#include "signing_key.h"

namespace vantle::publish {

std::vector<WrittenTimestamp> writeTimestamps(const TimestampOptions& options) {
    const std::unique_ptr<Bucket> bucket = openBucket(options.bucket, options.bucketOptions);
    bucket->requireExists();
    requireOutsideBucket(options.keyPath, isS3Bucket(options.bucket) ? std::nullopt : std::optional(options.bucket));
    const SigningKey key(options.keyPath, KeyUse::timestamp);
    const QString prefix = options.id + QLatin1Char('/');
    bucket->requireWritable(prefix);
    const auto now = std::chrono::floor<std::chrono::seconds>(systemClock().now());
    const std::chrono::sys_seconds expires = options.expires.value_or(now + std::chrono::days(options.days));
    if (expires <= now)
        throw StateFailure(QStringLiteral("the expiry %1 is already past: installers with timestamp keys would refuse "
                                          "every manifest")
                               .arg(formatUtcTime(expires)));
    if (expires > now + kTimestampLongestLife)
        throw StateFailure(QStringLiteral("the expiry %1 is more than %2 days ahead: installers refuse such a "
                                          "timestamp; run the job more often instead")
                               .arg(formatUtcTime(expires))
                               .arg(kTimestampLongestLife.count()));

    static const QRegularExpression manifestName(QStringLiteral("^manifest\\.([A-Za-z0-9._-]+)\\.json$"));
    std::vector<WrittenTimestamp> written;
    for (const QString& name : bucket->list(prefix)) {
        const QRegularExpressionMatch match = manifestName.match(name);
        if (!match.hasMatch()) continue;
        const QString platform = match.captured(1);
        const std::optional<StoredObject> manifest = bucket->read(prefix + name);
        if (!manifest) continue;  // removed meanwhile
        const QString stampKey = prefix + QStringLiteral("manifest.") + platform + QStringLiteral(".timestamp");
        const std::optional<StoredObject> previous = bucket->read(stampKey);
        std::uint64_t counter = 1;
        if (previous) {
            try {
                counter = parseTimestamp(previous->bytes).counter + 1;
            } catch (const FormatFailure&) {
                // Not ours to keep: replaced, with a counter above anything it could hold.
                counter = std::uint64_t(now.time_since_epoch().count());
            }
        }
        ReleaseTimestamp stamp;
        stamp.manifestSha256 = sha256Hex(manifest->bytes);
        stamp.platform = platform;
        stamp.expires = expires;
        stamp.counter = counter;
        stamp.signature = key.sign(timestampSigningMessage(stamp));
        PutRequest request;
        request.contentType = QStringLiteral("text/plain; charset=utf-8");
        request.cacheControl = QStringLiteral("no-cache");
        request.mode = previous ? PutMode::replaceIfUnchanged : PutMode::createOnly;
        if (previous) request.expectedTag = previous->tag;
        if (bucket->put(stampKey, timestampText(stamp), request) == PutResult::conditionFailed)
            throw StateFailure(
                QStringLiteral("%1 was written by another job meanwhile; run again").arg(bucket->locationOf(stampKey)));
        written.push_back({stampKey, platform, counter, expires});
    }
    if (written.empty())
        throw StateFailure(QStringLiteral("no manifest under %1 to timestamp").arg(bucket->locationOf(prefix)));
    return written;
}

}  // namespace vantle::publish
