#include "publish/publisher.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <filesystem>

#include "decide/release_decision.h"
#include "publish/bucket.h"
#include "publish/patch_maker.h"
#include "publish/refusal.h"
#include "publish/signing_key.h"
#include "publish/zip_maker.h"
#include "release/bundle.h"
#include "release/file_index.h"
#include "release/manifest.h"
#include "release/patch_list.h"
#include "release/release_rules.h"
#include "release/release_signature.h"
#include "shared/blocking_wait.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/sha256.h"
#include "stage/archive.h"

namespace vantle::publish {
namespace {

QString sha256Of(const QString& path, const ProgressFn& progress, const Cancellation* cancellation = nullptr) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateFailure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    Sha256 digest;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    const qint64 size = file.size();
    qint64 done = 0;
    for (;;) {
        if (cancellation) {
            QCoreApplication::processEvents();  // a signal reaches the token through the loop
            cancellation->check();
        }
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0) throw StateFailure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (n == 0) break;
        digest.update(buffer.constData(), size_t(n));
        done += n;
        if (progress && size > 0) progress(QStringLiteral("hashing"), double(done) / double(size));
    }
    return digest.finishHex();
}

QString manifestKey(const QString& id, const QString& platform) {
    return id + QStringLiteral("/manifest.") + platform + QStringLiteral(".json");
}

// Object names and the app's name must not climb out of the bucket or the install
// root, or smuggle separators in.
void requirePlainName(const QString& what, const QString& value) {
    if (!isPlainName(value)) throw StateFailure(QStringLiteral("%1 must be a plain name, got \"%2\"").arg(what, value));
}

// The bundle to archive: a link to a bundle is followed, so the archive holds the real
// folder, never a link that only resolves on this machine.
QString resolveBundle(const QString& given) {
    QString bundle = given;
    while (bundle.size() > 1 && bundle.endsWith(QLatin1Char('/'))) bundle.chop(1);
    const QFileInfo info(bundle);
    if (!bundle.endsWith(QStringLiteral(".app")) || !info.isDir())
        throw StateFailure(QStringLiteral("not an app bundle (a folder ending in .app): %1").arg(given));
    if (!info.isSymLink()) return info.absoluteFilePath();
    const QString target = info.canonicalFilePath();
    if (QFileInfo(target).fileName() != info.fileName())
        throw StateFailure(
            QStringLiteral("%1 is a link to %2, a bundle of another name; give the bundle itself").arg(given, target));
    return target;
}

QString objectUrl(const QString& baseUrl, const QString& id, const QString& objectName) {
    // Percent-encoded: a bundle name may hold blanks, quotes or brackets.
    return baseUrl + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(id)) + QLatin1Char('/') +
           QString::fromLatin1(QUrl::toPercentEncoding(objectName));
}

// The archive's path in the bucket: the URL below the base URL, else its last two
// segments; empty when that would leave the bucket.
QString objectPathOf(const QString& url, const QString& baseUrl) {
    QString object;
    if (url.startsWith(baseUrl + QLatin1Char('/')))
        object = QUrl::fromPercentEncoding(url.mid(baseUrl.size() + 1).toLatin1());
    else
        object = QUrl(url).path().section(QLatin1Char('/'), -2);
    if (object.split(QLatin1Char('/')).contains(QStringLiteral(".."))) return {};
    return object;
}

// What an update from the previous release fetches by delta: the files whose content it
// does not have yet (found by content, wherever they were), and their bytes in the archive.
QString deltaSummary(const FileIndex& previous, const FileIndex& next, const QString& previousVersion) {
    QSet<QString> had;
    for (const FileIndexEntry& entry : previous.entries)
        if (entry.kind == FileIndexEntry::Kind::file) had << entry.sha256;
    qint64 files = 0, changed = 0, stored = 0, fetched = 0;
    for (const FileIndexEntry& entry : next.entries) {
        if (entry.kind != FileIndexEntry::Kind::file) continue;
        ++files;
        stored += entry.stored;
        if (had.contains(entry.sha256)) continue;
        ++changed;
        fetched += entry.stored;
    }
    return QStringLiteral("against %1: %2 of %3 files changed, %4 of %5 archive bytes to fetch by delta (%6 %)")
        .arg(previousVersion)
        .arg(changed)
        .arg(files)
        .arg(fetched)
        .arg(stored)
        .arg(stored > 0 ? 100.0 * double(fetched) / double(stored) : 0.0, 0, 'f', 1);
}

}  // namespace

namespace {

// A platform's archives: <stem>-<version>-<platform>.zip, or with a digest suffix.
QRegularExpression archiveNameOf(const QString& platform) {
    return QRegularExpression(QStringLiteral("-%1(-[0-9a-f]{12})?\\.zip$").arg(QRegularExpression::escape(platform)));
}

// What every step of one publish reads: the options, the bundle and its version, the
// bucket (locked) and the manifest found there, the signing key; and what the operator
// is told.
struct PublishRun {
    PublishRun(const PublishOptions& given, const ProgressFn& report, const Cancellation& token)
        : options(given), progress(report), cancellation(token) {}

    const PublishOptions& options;
    const ProgressFn& progress;
    const Cancellation& cancellation;
    QString bundle;
    QString bundleName;
    QString version;
    QString name;
    QString prefix;  // <id>/
    QString manifestKeyName;
    std::unique_ptr<Bucket> bucket;
    std::unique_ptr<BucketLock> lock;
    std::optional<StoredObject> currentObject;  // the manifest is replaced only if still this one
    std::optional<AppManifest> current;
    std::optional<SigningKey> signingKey;
    Published published;

    void say(const QString& step, double fraction = -1) const {
        if (progress) progress(step, fraction);
    }
};

// The archive as made here, checked, not yet put.
struct MadeArchive {
    std::unique_ptr<StagedObject> staged;
    QString objectName;
    QString digest;
    std::int64_t unpackedSize = 0;
};

// The archive the manifest will name, in the bucket, and a local copy of its bytes.
struct PutArchive {
    QString objectName;
    QString key;
    QString digest;
    QString localFile;
};

// The keys a signing command trusts the live release to be signed with.
QStringList keysToTrust(const SigningKey& key, const QStringList& trusted) {
    return QStringList{key.publicKey()} + trusted;
}

// Values a signing command carries over from the live manifest are signed by a key it
// trusts: every text the live manifest carries for the platform, and the previous
// release's own second text. A bucket writer's edit is refused here, before the key signs
// it again.
void requireTrustedLive(const AppManifest& live, const QString& platform, const QStringList& keys,
                        const QString& object) {
    const std::optional<PlatformAsset> asset = live.assetFor(platform);
    if (!asset) return;  // nothing of it is carried over
    const auto refuse = [&](const QString& text, const QString& why) {
        throw Refused(QStringLiteral("%1 of %2 does not verify with the signing key%3 (%4): the bucket may have "
                                     "been changed since it was signed; check it with --verify --public-key, or "
                                     "give --trust-key KEY for the old key of a rotation. Nothing was written")
                          .arg(text, object, keys.size() > 1 ? QStringLiteral(" or a trusted key") : QString(), why));
    };
    const ReleaseTrust trust = trustOf(live, platform, *asset, keys);
    if (trust.releaseRefusal) refuse(QStringLiteral("signatureV2"), trust.releaseRefusal->message());
    if (asset->indexUrl && !trust.index) refuse(QStringLiteral("signatureV3"), QStringLiteral("the file index"));
    if (!trust.bounds)
        refuse(QStringLiteral("signatureV4"), QStringLiteral("the index's length and the downgrade bound"));
    if (!trust.choices) refuse(QStringLiteral("signatureV5"), QStringLiteral("who gets the release"));
    if (const std::shared_ptr<const PreviousRelease>& previous = asset->previous) {
        AppManifest older = live;
        older.latestVersion = previous->version;
        older.platforms = {{platform, previous->asset}};
        if (const ReleaseTrust own = trustOf(older, platform, previous->asset, keys); own.releaseRefusal)
            refuse(QStringLiteral("previous.signatureV2 (%1)").arg(previous->version), own.releaseRefusal->message());
    }
}

// Everything checked before anything is written: names, the bundle's rules, the bucket and
// its lock, the manifest there and whether this version may follow it, the signing key.
void startPublish(PublishRun& run) {
    const PublishOptions& options = run.options;
    run.bundle = resolveBundle(options.bundle);
    run.bundleName = QFileInfo(run.bundle).fileName();
    const std::optional<QString> version = readInstalledVersion(run.bundle);
    if (!version)
        throw StateFailure(
            QStringLiteral(
                "the installer cannot read CFBundleShortVersionString from %1/Contents/Info.plist "
                "(missing key, empty value or binary property list); every run would download this release again")
                .arg(run.bundle));
    run.version = *version;
    run.name = options.name.isEmpty() ? run.bundleName.chopped(4) : options.name;
    requirePlainName(QStringLiteral("--id"), options.id);
    requirePlainName(QStringLiteral("--platform"), options.platform);
    requirePlainName(QStringLiteral("--name"), run.name);
    requirePlainName(QStringLiteral("the version"), run.version);
    if (const QStringList problems = bundleProblems(run.bundle); !problems.isEmpty())
        throw StateFailure(QStringLiteral("the bundle has %1").arg(problems.first()));
    BucketOptions bucketOptions = options.bucketOptions;
    bucketOptions.cancellation = &run.cancellation;
    run.bucket = openBucket(options.bucket, bucketOptions);
    run.bucket->requireExists();
    // Another publish or prune of this tool into the bucket finishes first: the manifest
    // read here is still the current one when this publish writes.
    run.lock =
        run.bucket->lockReleases([&run] { run.say(QStringLiteral("waiting for another publish into the bucket")); });

    run.manifestKeyName = manifestKeyFor(options.id, options.platform, options.channel);
    if (options.rollout && (*options.rollout < 0 || *options.rollout > 100))
        throw StateFailure(QStringLiteral("--rollout needs a percentage from 0 to 100"));
    run.currentObject = run.bucket->read(run.manifestKeyName);
    try {
        if (run.currentObject) run.current = parseManifest(run.currentObject->bytes);
    } catch (const Failure&) {
        // An unreadable manifest is what this publish replaces.
    }
    const bool lower = run.current && compareVersions(run.version, run.current->latestVersion) < 0;
    if (lower && !options.allowDowngrade && !options.force)
        throw StateFailure(QStringLiteral("version %1 is lower than the published %2: every installer would downgrade "
                                          "to it; use --allow-downgrade if that is meant")
                               .arg(run.version, run.current->latestVersion));
    // Loaded before anything is written, so a bad key leaves the bucket untouched.
    if (options.signingKey) {
        requireOutsideBucket(*options.signingKey,
                             isS3Bucket(options.bucket) ? std::nullopt : std::optional(options.bucket));
        run.signingKey.emplace(*options.signingKey, KeyUse::release);
        // What this publish signs of the live release (the previous one a rollout keeps, the
        // bound of a downgrade), and the live release a new key replaces, must be signed by a
        // key this publish trusts.
        const std::optional<PlatformAsset> live = run.current ? run.current->assetFor(options.platform) : std::nullopt;
        if (live && (live->signatureV2 || options.rollout || options.allowDowngrade))
            requireTrustedLive(*run.current, options.platform, keysToTrust(*run.signingKey, options.trustedKeys),
                               run.bucket->locationOf(run.manifestKeyName));
    }

    run.prefix = options.id + QLatin1Char('/');
    run.bucket->requireWritable(run.prefix);
    run.published.version = run.version;
    run.published.notes = run.bucket->removeAbandonedUploads(run.prefix, archiveNameOf(options.platform));
    if (lower && options.signingKey && !options.allowDowngrade)
        run.published.notes
            << QStringLiteral(
                   "%1 is lower than the published %2 and not signed as a downgrade: installers with release keys "
                   "that have a higher version installed refuse it (publish with --allow-downgrade to allow that)")
                   .arg(run.version, run.current->latestVersion);
}

// The archive, made where the bucket stages it, then checked as the installer will take
// it: the bundle was checked before it was archived, but may have changed meanwhile.
MadeArchive makeArchive(const PublishRun& run) {
    MadeArchive made;
    made.objectName = QStringLiteral("%1-%2-%3.zip").arg(run.bundleName.chopped(4), run.version, run.options.platform);
    made.staged = run.bucket->stage(run.prefix + made.objectName);
    run.say(QStringLiteral("archiving"));
    try {
        blockingWait(createZip(run.bundle, made.staged->path(), run.cancellation,
                               run.options.keepMetadata ? BundleMetadata::kept : BundleMetadata::dropped));
    } catch (const CancelledFailure&) {
        throw;
    } catch (const Failure& failure) {
        throw StateFailure(QStringLiteral("archiving failed: %1").arg(failure.text().trimmed()));
    }
    made.digest = sha256Of(made.staged->path(), run.progress, &run.cancellation);
    const ArchiveContents contents = inspectArchive(made.staged->path());
    if (!contents.problems.isEmpty())
        throw StateFailure(QStringLiteral("the archive made from the bundle has a problem (%1): was the bundle changed "
                                          "while it was archived? Nothing was published")
                               .arg(contents.problems.first()));
    if (contents.version != run.version)
        throw StateFailure(QStringLiteral("the archive made from the bundle holds version %1, not %2: was the bundle "
                                          "changed while it was archived? Nothing was published")
                               .arg(contents.version.value_or(QStringLiteral("(unreadable)")), run.version));
    made.unpackedSize = contents.unpackedSize;
    return made;
}

// Puts the archive, created only where none is. An archive already under its name stays
// when it holds the same app (its digest stays valid); other bytes need --force and go
// under a new name, so the manifest in use keeps naming bytes that match its digest.
PutArchive putArchive(PublishRun& run, const MadeArchive& made, const QString& scratch) {
    Bucket& bucket = *run.bucket;
    PutArchive archive{made.objectName, {}, made.digest, made.staged->path()};
    bool keepExisting = false;
    if (bucket.exists(run.prefix + archive.objectName)) {
        const QString existingFile = bucket.localFile(run.prefix + archive.objectName, scratch);
        const QString existing = sha256Of(existingFile, {}, &run.cancellation);
        // Zip entries carry access times, so the same bundle zipped twice may differ in
        // bytes: what decides is whether the app inside is the same.
        if (existing == made.digest || archiveHolds(existingFile, run.bundle, run.bundleName)) {
            keepExisting = true;
            archive.digest = existing;
            archive.localFile = existingFile;
        } else if (!run.options.force) {
            throw StateFailure(
                QStringLiteral("version %1 is already published with other bytes (%2); use --force to replace it")
                    .arg(run.version, bucket.locationOf(run.prefix + archive.objectName)));
        } else {
            run.published.notes << QStringLiteral(
                                       "%1 stays for clients that still hold the old manifest; "
                                       "remove it later with vantle-publish prune")
                                       .arg(bucket.locationOf(run.prefix + archive.objectName));
            archive.objectName =
                QStringLiteral("%1-%2-%3-%4.zip")
                    .arg(run.bundleName.chopped(4), run.version, run.options.platform, made.digest.left(12));
            if (bucket.exists(run.prefix + archive.objectName)) {
                archive.localFile = bucket.localFile(run.prefix + archive.objectName, scratch);
                if (sha256Of(archive.localFile, {}, &run.cancellation) != made.digest)
                    throw StateFailure(QStringLiteral("%1 exists with other bytes; not replaced")
                                           .arg(bucket.locationOf(run.prefix + archive.objectName)));
                keepExisting = true;
            }
        }
    }
    run.cancellation.check();
    archive.key = run.prefix + archive.objectName;
    if (keepExisting) return archive;
    PutRequest immutable{QStringLiteral("application/zip"),
                         QStringLiteral("public, max-age=31536000, immutable"),
                         PutMode::createOnly,
                         {},
                         {}};
    if (run.progress)
        immutable.progress = [&run](qint64 sent, qint64 total) {
            run.say(QStringLiteral("uploading"), total > 0 ? double(sent) / double(total) : -1);
        };
    if (bucket.put(archive.key, *made.staged, immutable) == PutResult::conditionFailed)
        throw StateFailure(QStringLiteral("%1 appeared while publishing (another publisher?); not replaced")
                               .arg(bucket.locationOf(archive.key)));
    return archive;
}

// The file index beside the archive, made from the archive the manifest names; says how
// much an update from the previous release fetches by delta. Gives the index's text.
QByteArray putIndex(PublishRun& run, const PutArchive& archive) {
    Bucket& bucket = *run.bucket;
    run.say(QStringLiteral("indexing"));
    const FileIndex fileIndex = buildFileIndex(archive.localFile);
    const QByteArray indexText = fileIndex.toText();
    const QString indexKey = archive.key + QStringLiteral(".index");
    if (bucket.put(indexKey, indexText,
                   {QStringLiteral("text/plain; charset=utf-8"),
                    QStringLiteral("public, max-age=31536000, immutable"),
                    PutMode::createOnly,
                    {},
                    {}}) == PutResult::conditionFailed) {
        const std::optional<StoredObject> existing = bucket.read(indexKey);
        if (!existing || existing->bytes != indexText)
            throw StateFailure(
                QStringLiteral("%1 exists with other bytes; not replaced").arg(bucket.locationOf(indexKey)));
    }
    const std::optional<PlatformAsset> previous =
        run.current ? run.current->assetFor(run.options.platform) : std::nullopt;
    if (previous && previous->indexUrl) {
        try {
            const QString key = objectPathOf(*previous->indexUrl, run.options.baseUrl);
            if (const std::optional<StoredObject> object = key.isEmpty() ? std::nullopt : bucket.read(key))
                run.published.notes << deltaSummary(FileIndex::parse(object->bytes), fileIndex,
                                                    run.current->latestVersion);
        } catch (const Failure&) {
            // No summary without a readable previous index; the release is not affected.
        }
    }
    return indexText;
}

// The patches object and list beside the archive, when any file has a patch.
struct PutPatches {
    QByteArray listText;
    QString objectName;  // of the patches object
};

void putImmutable(Bucket& bucket, const QString& key, const QByteArray& bytes, const QString& type) {
    if (bucket.put(key, bytes,
                   {type, QStringLiteral("public, max-age=31536000, immutable"), PutMode::createOnly, {}, {}}) ==
        PutResult::conditionFailed) {
        const std::optional<StoredObject> existing = bucket.read(key);
        if (!existing || existing->bytes != bytes)
            throw StateFailure(QStringLiteral("%1 exists with other bytes; not replaced").arg(bucket.locationOf(key)));
    }
}

std::optional<PutPatches> putPatches(PublishRun& run, const PutArchive& archive, const QByteArray& indexText,
                                     const QString& scratchDir) {
    if (run.options.patchFrom <= 0) return std::nullopt;
    run.say(QStringLiteral("making patches"));
    Bucket& bucket = *run.bucket;
    const QString prefix = run.options.id + QLatin1Char('/');
    const std::vector<PatchBase> bases =
        patchBases(bucket, prefix, run.options.platform, run.version, run.options.patchFrom, scratchDir);
    const MadePatches made = makePatches(FileIndex::parse(indexText), archive.localFile, bases);
    std::int64_t patchedBytes = 0;
    for (const PatchEntry& entry : made.list.entries) patchedBytes += entry.length;
    run.published.notes << QStringLiteral(
                               "patches: %1 against %2 earlier release(s), %3 bytes, in %4 s, peak memory %5 MiB")
                               .arg(made.list.entries.size())
                               .arg(made.releases)
                               .arg(patchedBytes)
                               .arg(made.seconds, 0, 'f', 1)
                               .arg(double(made.peakMemory) / (1 << 20), 0, 'f', 0);
    if (made.list.entries.empty()) return std::nullopt;
    PutPatches put{made.list.toText(), archive.objectName + QStringLiteral(".patches")};
    putImmutable(bucket, prefix + put.objectName, made.patches, QStringLiteral("application/octet-stream"));
    putImmutable(bucket, archive.key + QStringLiteral(".patchlist"), put.listText,
                 QStringLiteral("text/plain; charset=utf-8"));
    return put;
}

// The manifest naming the archive and its index, signed when a key was given.
AppManifest composeManifest(const PublishRun& run, const PutArchive& archive, const QByteArray& indexText,
                            std::int64_t unpackedSize, const std::optional<PutPatches>& patches) {
    const PublishOptions& options = run.options;
    AppManifest manifest;
    manifest.id = options.id;
    manifest.name = run.name;
    manifest.latestVersion = run.version;
    manifest.releaseNotes = options.notes;
    PlatformAsset asset;
    asset.url = objectUrl(options.baseUrl, options.id, archive.objectName);
    asset.sha256 = archive.digest;
    asset.size = QFileInfo(archive.localFile).size();
    asset.unpackedSize = unpackedSize;
    asset.indexUrl = objectUrl(options.baseUrl, options.id, archive.objectName + QStringLiteral(".index"));
    asset.indexSha256 = sha256Hex(indexText);
    asset.indexSize = indexText.size();
    if (patches) {
        asset.patchListUrl = objectUrl(options.baseUrl, options.id, archive.objectName + QStringLiteral(".patchlist"));
        asset.patchListSha256 = sha256Hex(patches->listText);
        asset.patchListSize = patches->listText.size();
        asset.patchesUrl = objectUrl(options.baseUrl, options.id, patches->objectName);
    }
    asset.allowDowngrade = options.allowDowngrade;
    // The allowance replaces at most what is published now: replayed later, it cannot take
    // a newer installation back.
    if (options.allowDowngrade && run.current) asset.downgradeUpTo = run.current->latestVersion;
    asset.minimumSystemVersion =
        readPlistString(run.bundle + QStringLiteral("/Contents/Info.plist"), QStringLiteral("LSMinimumSystemVersion"));
    if (!options.channel.isEmpty()) asset.channel = options.channel;
    if (options.rollout && *options.rollout < 100) {
        const std::optional<PlatformAsset> replaced =
            run.current ? run.current->assetFor(options.platform) : std::nullopt;
        if (!replaced)
            throw StateFailure(QStringLiteral(
                "--rollout needs a release already published: the machines outside the rollout keep that one"));
        auto previous = std::make_shared<PreviousRelease>();
        previous->version = run.current->latestVersion;
        previous->asset = *replaced;
        previous->asset.previous.reset();  // one release back
        previous->asset.rolloutPercent.reset();
        asset.previous = std::move(previous);
        asset.rolloutPercent = *options.rollout;
    }
    if (run.signingKey) signAsset(*run.signingKey, manifest, options.platform, asset);
    manifest.platforms.emplace_back(options.platform, asset);
    return manifest;
}

// The manifest replaced, only if it is still the one read at the start. Clients
// revalidate it on every fetch; it names the one immutable archive.
void replaceManifest(PublishRun& run, const AppManifest& manifest) {
    run.say(QStringLiteral("writing the manifest"));
    const PutRequest replaceIfUnchanged{QStringLiteral("application/json"),
                                        QStringLiteral("no-cache"),
                                        PutMode::replaceIfUnchanged,
                                        run.currentObject ? std::optional(run.currentObject->tag) : std::nullopt,
                                        {}};
    if (run.bucket->put(run.manifestKeyName, QByteArray::fromStdString(manifest.toJson().dump(2) + "\n"),
                        replaceIfUnchanged) == PutResult::conditionFailed)
        throw StateFailure(QStringLiteral("the manifest %1 changed while publishing (another publisher?); not replaced")
                               .arg(run.bucket->locationOf(run.manifestKeyName)));
}

}  // namespace

Published publish(const PublishOptions& options, const ProgressFn& progress) {
    const Cancellation never;
    PublishRun run(options, progress, options.cancellation ? *options.cancellation : never);
    startPublish(run);
    const QTemporaryDir scratch;
    const MadeArchive made = makeArchive(run);
    const PutArchive archive = putArchive(run, made, scratch.path());
    const QByteArray index = putIndex(run, archive);
    const std::optional<PutPatches> patches = putPatches(run, archive, index, scratch.path());
    const AppManifest manifest = composeManifest(run, archive, index, made.unpackedSize, patches);
    replaceManifest(run, manifest);
    run.published.archivePath = run.bucket->locationOf(archive.key);
    run.published.url = manifest.platforms.front().second.url;
    run.published.sha256 = archive.digest;
    run.published.manifestPath = run.bucket->locationOf(run.manifestKeyName);
    return run.published;
}

QString manifestKeyFor(const QString& id, const QString& platform, const QString& channel) {
    if (channel.isEmpty()) return manifestKey(id, platform);
    static const QRegularExpression form(QStringLiteral("^[a-z0-9-]{1,32}$"));
    if (!form.match(channel).hasMatch() || channel == QStringLiteral("default"))
        throw StateFailure(QStringLiteral("--channel needs a name of 1 to 32 of a-z, 0-9 and - (not \"default\")"));
    return manifestKey(id, platform + QLatin1Char('.') + channel);
}

void setRollout(const RolloutOptions& options) {
    if (options.percent < 0 || options.percent > 100)
        throw StateFailure(QStringLiteral("--percent needs a percentage from 0 to 100"));
    const std::unique_ptr<Bucket> bucket = openBucket(options.bucket, options.bucketOptions);
    bucket->requireExists();
    const std::unique_ptr<BucketLock> lock = bucket->lockReleases({});
    const QString key = manifestKeyFor(options.id, options.platform, options.channel);
    const std::optional<StoredObject> object = bucket->read(key);
    if (!object) throw StateFailure(QStringLiteral("no manifest at %1").arg(bucket->locationOf(key)));
    AppManifest manifest = parseManifest(object->bytes);
    auto found = std::find_if(manifest.platforms.begin(), manifest.platforms.end(),
                              [&options](const auto& entry) { return entry.first == options.platform; });
    if (found == manifest.platforms.end())
        throw StateFailure(QStringLiteral("the manifest has no \"%1\" asset").arg(options.platform));
    // Signed again below with every value it holds: only once they verify.
    std::optional<SigningKey> signingKey;
    if (options.signingKey) {
        requireOutsideBucket(*options.signingKey,
                             isS3Bucket(options.bucket) ? std::nullopt : std::optional(options.bucket));
        signingKey.emplace(*options.signingKey, KeyUse::release);
        requireTrustedLive(manifest, options.platform, keysToTrust(*signingKey, options.trustedKeys),
                           bucket->locationOf(key));
    }
    PlatformAsset& asset = found->second;
    if (options.percent >= 100) {
        asset.rolloutPercent.reset();
        asset.previous.reset();
    } else {
        if (!asset.previous)
            throw StateFailure(QStringLiteral(
                "the release has no previous one to keep for the machines outside: publish it with --rollout"));
        asset.rolloutPercent = options.percent;
    }
    const bool isSigned = asset.signatureV2.has_value();
    if (options.signingKey) {
        signAsset(*signingKey, manifest, options.platform, asset);
    } else if (isSigned) {
        throw StateFailure(QStringLiteral(
            "the release is signed: give --signing-key, or keyed installers would refuse the changed share"));
    }
    const PutRequest request{
        QStringLiteral("application/json"), QStringLiteral("no-cache"), PutMode::replaceIfUnchanged, object->tag, {}};
    if (bucket->put(key, QByteArray::fromStdString(manifest.toJson().dump(2) + "\n"), request) ==
        PutResult::conditionFailed)
        throw StateFailure(QStringLiteral("the manifest %1 changed meanwhile; run again").arg(bucket->locationOf(key)));
}

namespace {

// Every patch of the release applied to its base (found by content among the bucket's
// releases) must give its file's bytes, as the installer would check them.
QStringList patchProblems(const Bucket& bucket, const VerifyOptions& options, const PlatformAsset& asset,
                          const QString& archive, const QString& scratchDir) {
    const QString listKey = objectPathOf(*asset.patchListUrl, options.baseUrl);
    const std::optional<StoredObject> listObject = listKey.isEmpty() ? std::nullopt : bucket.read(listKey);
    if (!listObject)
        return {
            QStringLiteral("the patch list %1 named by the manifest is not in the bucket").arg(*asset.patchListUrl)};
    if (!asset.patchListSha256 || asset.patchListSha256->toLower() != sha256Hex(listObject->bytes))
        return {QStringLiteral("patchListSha256 mismatch: the manifest's is not the list's")};
    if (asset.patchListSize && *asset.patchListSize != listObject->bytes.size())
        return {QStringLiteral("patchListSize mismatch: manifest %1, patch list %2")
                    .arg(*asset.patchListSize)
                    .arg(listObject->bytes.size())};
    PatchList list;
    try {
        list = PatchList::parse(listObject->bytes);
    } catch (const Failure& failure) {
        return {QStringLiteral("the patch list cannot be read: %1").arg(failure.message())};
    }
    const QString patchesKey = asset.patchesUrl ? objectPathOf(*asset.patchesUrl, options.baseUrl) : QString();
    const std::optional<StoredObject> patches = patchesKey.isEmpty() ? std::nullopt : bucket.read(patchesKey);
    if (!patches) return {QStringLiteral("the patches object named by the manifest is not in the bucket")};
    if (patches->bytes.size() != list.patchesSize)
        return {QStringLiteral("the patches object is %1 bytes, the list says %2")
                    .arg(patches->bytes.size())
                    .arg(list.patchesSize)};
    const FileIndex index = buildFileIndex(archive);
    if (list.archiveSha256 != index.archiveSha256) return {QStringLiteral("the patch list is not this archive's")};
    // Bases by content, from every release the bucket still holds.
    const std::vector<PatchBase> bases = patchBases(bucket, options.id + QLatin1Char('/'), options.platform,
                                                    QStringLiteral("999999999"), 1000, scratchDir);
    QStringList problems;
    for (const PatchEntry& patch : list.entries) {
        const auto target = std::find_if(index.entries.begin(), index.entries.end(), [&patch](const FileIndexEntry& e) {
            return e.path == patch.path && e.kind == FileIndexEntry::Kind::file;
        });
        if (target == index.entries.end()) {
            problems << QStringLiteral("a patch for %1, which the archive has no file at").arg(patch.path);
            continue;
        }
        const QByteArray bytes = patches->bytes.mid(qsizetype(patch.offset), qsizetype(patch.length));
        if (sha256Hex(bytes) != patch.sha256) {
            problems << QStringLiteral("the patch for %1 is damaged (its sha256)").arg(patch.path);
            continue;
        }
        std::optional<QByteArray> base;
        for (const PatchBase& release : bases) {
            for (const FileIndexEntry& entry : release.index.entries)
                if (entry.kind == FileIndexEntry::Kind::file && entry.sha256 == patch.baseSha256) {
                    base = entryBytes(release.archiveFile, entry);
                    break;
                }
            if (base) break;
        }
        if (!base) continue;  // its base's release was pruned: nothing to apply it to here
        try {
            if (sha256Hex(applyPatchInMemory(*base, bytes, target->size)) != target->sha256)
                problems << QStringLiteral("the patch for %1 does not make its file").arg(patch.path);
        } catch (const Failure& failure) {
            problems << QStringLiteral("the patch for %1 does not apply: %2").arg(patch.path, failure.message());
        }
    }
    return problems;
}

}  // namespace

QStringList verify(const VerifyOptions& options) {
    const QString& id = options.id;
    const QString& platform = options.platform;
    const std::unique_ptr<Bucket> bucket = openBucket(options.bucket, options.bucketOptions);
    // A bucket that cannot be reached is the operator's problem, not the release's.
    bucket->requireExists();
    const QString manifestKeyName = manifestKeyFor(id, platform, options.channel);
    const QString manifestPath = bucket->locationOf(manifestKeyName);
    std::optional<AppManifest> manifest;
    try {
        if (const std::optional<StoredObject> object = bucket->read(manifestKeyName))
            manifest = parseManifest(object->bytes);
    } catch (const Failure& failure) {
        return {QStringLiteral("the installer cannot read %1: %2").arg(manifestPath, failure.text())};
    }
    if (!manifest) return {QStringLiteral("no manifest at %1").arg(manifestPath)};
    QStringList problems;
    if (manifest->id != id) problems << QStringLiteral("the manifest's id is \"%1\", not \"%2\"").arg(manifest->id, id);
    if (!isPlainName(manifest->name))
        problems << QStringLiteral("the manifest's name \"%1\" is not a plain name: the installer refuses it")
                        .arg(manifest->name);
    const std::optional<PlatformAsset> asset = manifest->assetFor(platform);
    if (!asset) return problems << QStringLiteral("the manifest has no \"%1\" asset").arg(platform);

    const QString object = objectPathOf(asset->url, options.baseUrl);
    if (object.isEmpty() || !bucket->exists(object))
        return problems << QStringLiteral("the archive %1 named by the manifest is not in the bucket").arg(asset->url);
    const QTemporaryDir scratch;
    const QString archive = bucket->localFile(object, scratch.path());
    if (!QFileInfo(archive).isFile())
        return problems << QStringLiteral("the archive %1 named by the manifest is not in the bucket").arg(asset->url);
    const QString actual = sha256Of(archive, {});
    if (!asset->sha256)
        problems << QStringLiteral("the manifest gives no sha256: the installer would not verify the download");
    else if (asset->sha256->toLower() != actual)
        problems << QStringLiteral("sha256 mismatch: manifest %1, archive %2").arg(*asset->sha256, actual);
    if (asset->size && *asset->size != QFileInfo(archive).size())
        problems << QStringLiteral("size mismatch: manifest %1, archive %2")
                        .arg(*asset->size)
                        .arg(QFileInfo(archive).size());
    if (!options.publicKeys.isEmpty()) {
        // What the installer's own decision would trust of it.
        const ReleaseTrust trust = trustOf(*manifest, platform, *asset, options.publicKeys);
        if (trust.releaseRefusal) problems << QStringLiteral("signature: %1").arg(trust.releaseRefusal->message());
        if (asset->signature && !trust.firstVersion)
            problems << QStringLiteral("signature: the first version's signature (for older installers) is not valid");
        if (asset->indexUrl && !trust.index)
            problems << QStringLiteral("signature: the file index's signature (signatureV3) is missing or not valid");
        if (!trust.bounds)
            problems << QStringLiteral(
                "signature: the signature of the index's length and the downgrade bound (signatureV4) is missing or "
                "not valid");
        if (!trust.choices)
            problems << QStringLiteral(
                "signature: the signature of who gets the release (signatureV5) is missing or not valid");
        if (asset->patchListUrl && !trust.patches)
            problems << QStringLiteral("signature: the patch list's signature (signatureV6) is missing or not valid");
    }
    if (asset->patchListUrl && asset->sha256 && asset->sha256->toLower() == actual)
        problems << patchProblems(*bucket, options, *asset, archive, scratch.path());

    // Checked against the archive the manifest's digest names; another archive's mismatch
    // is already said.
    if (asset->indexUrl && asset->sha256 && asset->sha256->toLower() == actual) {
        const QString key = objectPathOf(*asset->indexUrl, options.baseUrl);
        const std::optional<StoredObject> index = key.isEmpty() ? std::nullopt : bucket->read(key);
        if (!index) {
            problems
                << QStringLiteral("the file index %1 named by the manifest is not in the bucket").arg(*asset->indexUrl);
        } else if (!asset->indexSha256) {
            problems << QStringLiteral("the manifest gives no indexSha256 for its file index");
        } else if (asset->indexSize && *asset->indexSize != index->bytes.size()) {
            problems << QStringLiteral("indexSize mismatch: manifest %1, file index %2")
                            .arg(*asset->indexSize)
                            .arg(index->bytes.size());
        } else if (asset->indexSha256->toLower() != sha256Hex(index->bytes)) {
            problems << QStringLiteral("indexSha256 mismatch: manifest %1, file index %2")
                            .arg(*asset->indexSha256, sha256Hex(index->bytes));
        } else {
            try {
                if (FileIndex::parse(index->bytes) != buildFileIndex(archive))
                    problems << QStringLiteral("the file index does not describe the archive");
            } catch (const Failure& failure) {
                problems << QStringLiteral("the file index cannot be checked: %1").arg(failure.text().trimmed());
            }
        }
    }

    // From here on, the installer's own steps on the archive.
    const ArchiveContents contents = inspectArchive(archive);
    problems << contents.problems;
    if (!contents.bundleFound) return problems;
    if (asset->unpackedSize && *asset->unpackedSize != contents.unpackedSize)
        problems << QStringLiteral("unpackedSize mismatch: manifest %1, archive's files %2")
                        .arg(*asset->unpackedSize)
                        .arg(contents.unpackedSize);
    if (contents.minimumSystemVersion != asset->minimumSystemVersion)
        problems << QStringLiteral("minimumSystemVersion mismatch: manifest %1, the bundle's LSMinimumSystemVersion %2")
                        .arg(asset->minimumSystemVersion.value_or(QStringLiteral("(none)")),
                             contents.minimumSystemVersion.value_or(QStringLiteral("(none)")));
    if (contents.version != manifest->latestVersion)
        problems << QStringLiteral("the bundle's version %1 differs from latestVersion %2")
                        .arg(contents.version.value_or(QStringLiteral("(unreadable)")), manifest->latestVersion);
    return problems;
}

QStringList prune(const VerifyOptions& options) {
    const std::unique_ptr<Bucket> bucket = openBucket(options.bucket, options.bucketOptions);
    bucket->requireExists();
    // No publish of this tool adds an archive or changes a manifest meanwhile.
    const std::unique_ptr<BucketLock> lock = bucket->lockReleases({});
    if (const QStringList problems = verify(options); !problems.isEmpty())
        throw StateFailure(QStringLiteral("the release is not sound (%1); nothing pruned").arg(problems.first()));
    const QString& id = options.id;
    const QString& platform = options.platform;
    const QString prefix = id + QLatin1Char('/');
    const QStringList names = bucket->list(prefix);
    // Every archive any manifest here names stays: another platform's name can end like
    // ours ("universal-macos" ends in "-macos"). A manifest that cannot be read stops it.
    // So does every archive written since the manifest of a platform its name may be for:
    // a publisher no lock holds back (object storage has none) may be about to name it.
    QSet<QString> named;
    QMap<QString, QDateTime> manifestWritten;  // by platform
    for (const QString& name : names) {
        if (!name.startsWith(QStringLiteral("manifest.")) || !name.endsWith(QStringLiteral(".json"))) continue;
        const QString other = name.mid(9, name.size() - 9 - 5);
        try {
            const std::optional<StoredObject> object = bucket->read(prefix + name);
            if (!object) continue;  // removed meanwhile: names nothing
            const AppManifest manifest = parseManifest(object->bytes);
            for (const auto& [key, asset] : manifest.platforms) named << objectPathOf(asset.url, options.baseUrl);
            if (!object->modified.isValid())
                throw StateFailure(QStringLiteral("the store does not say when it was written"));
            manifestWritten.insert(other, object->modified);
        } catch (const Failure& failure) {
            throw StateFailure(
                QStringLiteral("cannot read the manifest of %1 (%2); nothing pruned").arg(other, failure.message()));
        }
    }
    const QRegularExpression ours = archiveNameOf(platform);
    QStringList removed;
    for (const QString& name : names) {
        if (!ours.match(name).hasMatch() || named.contains(prefix + name)) continue;
        const std::optional<QDateTime> written = bucket->lastModified(prefix + name);
        if (!written || !written->isValid()) continue;
        bool mayBeInFlight = false;
        for (auto it = manifestWritten.cbegin(); it != manifestWritten.cend(); ++it)
            if (archiveNameOf(it.key()).match(name).hasMatch() && *written >= it.value()) mayBeInFlight = true;
        if (mayBeInFlight) continue;
        bucket->remove(prefix + name);
        removed << bucket->locationOf(prefix + name);
        // Its file index and patches go with it.
        for (const QString& beside :
             {QStringLiteral(".index"), QStringLiteral(".patches"), QStringLiteral(".patchlist")})
            if (names.contains(name + beside)) {
                bucket->remove(prefix + name + beside);
                removed << bucket->locationOf(prefix + name + beside);
            }
    }
    return removed;
}

}  // namespace vantle::publish
