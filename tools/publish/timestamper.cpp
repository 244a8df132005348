/*
 * Signs a fresh timestamp for each manifest in a bucket folder that passes judge, and keeps the
 * counter and the last vouched versions in a state file between runs. writeTimestamps settles the
 * keys and the expiry before it lists anything; then a manifest goes through read, judge, counter
 * choice, signing, saving the state and a conditional put, in that order. A refused manifest
 * becomes a line in the result and the loop goes on, while an exception ends the run and leaves
 * the timestamps already put in place.
 */
#include "timestamper.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>

#include "decide/release_decision.h"
#include "refusal.h"
#include "release/json_document.h"
#include "release/manifest.h"
#include "release/release_rules.h"
#include "release/release_timestamp.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/sha256.h"
#include "signing_key.h"

namespace vantle::publish {
namespace {

// Far below the 19 digits installers read, far above any job's life (one a second for
// thirty million years).
constexpr std::uint64_t kCounterCeiling = 1'000'000'000'000'000ULL;

// What the job remembers beside its key.
struct JobState {
    std::uint64_t counter = 0;
    QMap<QString, QString> vouched;  // manifest object's location → version

    // No file means a first run, with the counter at 0. A file without an unsigned counter throws
    // instead of falling back to 0, since a restart could sign numbers already used. A missing
    // "vouched" object is accepted and leaves no version to compare with.
    static JobState read(const QString& path) {
        JobState state;
        if (!QFile::exists(path)) return state;
        const Json document = parseJsonObject(readWhole(path), "the timestamp job's state");
        const auto counter = document.find("counter");
        if (counter == document.end() || !counter->is_number_unsigned())
            throw StateFailure(QStringLiteral("%1 holds no counter; it is the job's own, never edit it").arg(path));
        state.counter = counter->get<std::uint64_t>();
        if (const auto manifests = document.find("vouched"); manifests != document.end() && manifests->is_object())
            for (const auto& [object, version] : manifests->items())
                if (version.is_string())
                    state.vouched.insert(QString::fromStdString(object), QString::fromStdString(version));
        return state;
    }

    void write(const QString& path) const {
        Json document = Json::object();
        document["counter"] = counter;
        Json manifests = Json::object();
        for (auto it = vouched.cbegin(); it != vouched.cend(); ++it)
            manifests[it.key().toStdString()] = it.value().toStdString();
        document["vouched"] = manifests;
        replaceFile(path, QByteArray::fromStdString(document.dump(2) + "\n"));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }
};

// Whether the job vouches for a manifest: the version it names, or why not.
struct Verdict {
    QString version;
    std::optional<QString> refused;
};

// The first failed check gives the reason, and the channel and downgrade fields count only once
// the three signature checks have passed. With 2.1.0 vouched for, a manifest naming 2.0.0 passes
// only if its asset allows downgrades and has downgradeUpTo at 2.1.0 or higher; the same version
// again passes without that.
Verdict judge(const QByteArray& bytes, const QString& platformFile, const QStringList& releaseKeys,
              const std::optional<QString>& vouchedVersion) {
    AppManifest manifest;
    try {
        manifest = parseManifest(bytes);
    } catch (const Failure& failure) {
        return {QString(), QStringLiteral("it cannot be read (%1)").arg(failure.message())};
    }
    const auto refuse = [&manifest](const QString& why) { return Verdict{manifest.latestVersion, why}; };
    const QString platform = platformFile.section(QLatin1Char('.'), 0, 0);
    // Everything after the first dot is the channel: "linux-x64.beta.eu" gives platform
    // "linux-x64" and channel "beta.eu". A name without a dot gives an empty channel, which
    // matches an asset that names none.
    const QString channel = platformFile.section(QLatin1Char('.'), 1);
    const std::optional<PlatformAsset> asset = manifest.assetFor(platform);
    if (!asset) return refuse(QStringLiteral("it has no \"%1\" asset").arg(platform));
    const ReleaseTrust trust = trustOf(manifest, platform, *asset, releaseKeys);
    if (trust.releaseRefusal)
        return refuse(QStringLiteral("signatureV2 does not verify (%1)").arg(trust.releaseRefusal->message()));
    if (!trust.bounds) return refuse(QStringLiteral("signatureV4 does not verify"));
    if (!trust.choices) return refuse(QStringLiteral("signatureV5 does not verify"));
    if (asset->channel.value_or(QString()) != channel)
        return refuse(
            QStringLiteral("it was published for the channel \"%1\"").arg(asset->channel.value_or(QString())));
    // Never back to an older release, unless it is signed as a rollback over what was vouched for.
    if (vouchedVersion && compareVersions(manifest.latestVersion, *vouchedVersion) < 0 &&
        !(asset->allowDowngrade && asset->downgradeUpTo &&
          compareVersions(*vouchedVersion, *asset->downgradeUpTo) <= 0))
        return refuse(QStringLiteral("it names %1, older than %2 this job vouched for before (a rollback is "
                                     "published with --allow-downgrade)")
                          .arg(manifest.latestVersion, *vouchedVersion));
    return {manifest.latestVersion, std::nullopt};
}

}  // namespace

TimestampRun writeTimestamps(const TimestampOptions& options) {
    const std::unique_ptr<Bucket> bucket = openBucket(options.bucket, options.bucketOptions);
    bucket->requireExists();
    // An S3 bucket has no local folder to compare the key's path with, so only the check for
    // folders laid out as a bucket is left.
    requireOutsideBucket(options.keyPath, isS3Bucket(options.bucket) ? std::nullopt : std::optional(options.bucket));
    const SigningKey key(options.keyPath, KeyUse::timestamp);
    if (options.releasePublicKeys.isEmpty())
        throw UsageFailure(
            QStringLiteral("the job vouches only for releases it can verify: give the release keys' "
                           "public halves with --public-key"));
    const QString prefix = options.id + QLatin1Char('/');
    if (!options.dryRun) bucket->requireWritable(prefix);
    const auto now = std::chrono::floor<std::chrono::seconds>(systemClock().now());
    // A given expiry wins over days, and both bounds apply either way: one equal to now is
    // refused, one exactly kTimestampLongestLife ahead passes.
    const std::chrono::sys_seconds expires = options.expires.value_or(now + std::chrono::days(options.days));
    if (expires <= now)
        throw UsageFailure(QStringLiteral("the expiry %1 is already past: installers with timestamp keys would refuse "
                                          "every manifest")
                               .arg(formatUtcTime(expires)));
    if (expires > now + kTimestampLongestLife)
        throw UsageFailure(QStringLiteral("the expiry %1 is more than %2 days ahead: installers refuse such a "
                                          "timestamp; run the job more often instead")
                               .arg(formatUtcTime(expires))
                               .arg(kTimestampLongestLife.count()));
    const QString statePath = options.keyPath + QStringLiteral(".state");
    JobState state = JobState::read(statePath);

    // The capture keeps a channel: "manifest.linux-x64.beta.json" gives "linux-x64.beta". The
    // job's own "manifest.linux-x64.timestamp" does not match, so its output is not taken as
    // input.
    static const QRegularExpression manifestName(QStringLiteral("^manifest\\.([A-Za-z0-9._-]+)\\.json$"));
    TimestampRun run;
    bool anyManifest = false;
    for (const QString& name : bucket->list(prefix)) {
        const QRegularExpressionMatch match = manifestName.match(name);
        if (!match.hasMatch()) continue;
        // Set before the read and the verdict, so a run that refuses every manifest still returns
        // its refusals instead of throwing at the end.
        anyManifest = true;
        const QString platform = match.captured(1);
        const std::optional<StoredObject> manifest = bucket->read(prefix + name);
        if (!manifest) continue;  // removed meanwhile
        const QString object = bucket->locationOf(prefix + name);
        const std::optional<QString> vouched =
            state.vouched.contains(object) ? std::optional(state.vouched.value(object)) : std::nullopt;
        // The bytes judged here are the ones hashed below. Reading the object again for the hash
        // could stamp a manifest swapped in meanwhile and never judged.
        const Verdict verdict = judge(manifest->bytes, platform, options.releasePublicKeys, vouched);
        if (verdict.refused) {
            run.refused << QStringLiteral("%1: not vouched for: %2").arg(object, *verdict.refused);
            continue;
        }
        const QString stampKey = prefix + QStringLiteral("manifest.") + platform + QStringLiteral(".timestamp");
        const std::optional<StoredObject> previous = bucket->read(stampKey);
        // A counter of the bucket's counts only when this key signed it (a job before this
        // one kept no state); anything else there is not ours to read.
        std::uint64_t highest = state.counter;
        // With 41 in the state and 45 in a bucket timestamp this key signed, highest is 45 and the
        // new counter 46. A timestamp that cannot be parsed or has another signer does not raise
        // the counter, but its tag still goes into the put, so it gets replaced.
        if (previous) {
            try {
                const ReleaseTimestamp stamp = parseTimestamp(previous->bytes);
                if (timestampSignedByOneOf(stamp, {key.publicKey()})) highest = std::max(highest, stamp.counter);
            } catch (const FormatFailure&) {
            }
        }
        // The largest counter that can be signed is 999,999,999,999,999; the one after it equals
        // the ceiling and throws here.
        if (highest + 1 >= kCounterCeiling)
            throw StateFailure(
                QStringLiteral("the counter would pass %1; make a new timestamp key").arg(kCounterCeiling));
        ReleaseTimestamp stamp;
        stamp.manifestSha256 = sha256Hex(manifest->bytes);
        stamp.platform = platform;
        stamp.expires = expires;
        stamp.counter = highest + 1;
        stamp.signature = key.sign(timestampSigningMessage(stamp));
        // Kept before the write: a counter is never signed twice, whatever happens next.
        state.counter = stamp.counter;
        // Overwrites the former version, even with a lower one after a signed rollback, so the
        // next run compares with the version rolled back to.
        state.vouched.insert(object, verdict.version);
        // The state in memory has already moved on, so a dry run over two manifests can report 46
        // and 47 while the file keeps 45.
        if (options.dryRun) {
            run.written.push_back({stampKey, platform, stamp.counter, expires});
            continue;
        }
        state.write(statePath);
        PutRequest request;
        request.contentType = QStringLiteral("text/plain; charset=utf-8");
        request.cacheControl = QStringLiteral("no-cache");
        request.mode = previous ? PutMode::replaceIfUnchanged : PutMode::createOnly;
        if (previous) request.expectedTag = previous->tag;
        // The state is already saved, so a lost put only leaves a gap: 46 is spent and the next
        // run signs 47 or higher.
        if (bucket->put(stampKey, timestampText(stamp), request) == PutResult::conditionFailed)
            throw BucketChanged(
                QStringLiteral("%1 was written by another job meanwhile; run again").arg(bucket->locationOf(stampKey)));
        run.written.push_back({stampKey, platform, stamp.counter, expires});
    }
    if (!anyManifest)
        throw StateFailure(QStringLiteral("no manifest under %1 to timestamp").arg(bucket->locationOf(prefix)));
    return run;
}

}  // namespace vantle::publish
