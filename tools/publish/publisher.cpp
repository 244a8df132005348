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
#include "publish/url_check.h"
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
    if (!isPlainName(value)) throw UsageFailure(QStringLiteral("%1 must be a plain name, got \"%2\"").arg(what, value));
}

// The bundle to archive: a link to a bundle is followed, so the archive holds the real
// folder, never a link that only resolves on this machine.
QString resolveBundle(const QString& given) {
    QString bundle = given;
    while (bundle.size() > 1 && bundle.endsWith(QLatin1Char('/'))) bundle.chop(1);
    const QFileInfo info(bundle);
    if (!bundle.endsWith(QStringLiteral(".app")) || !info.isDir())
        throw UsageFailure(QStringLiteral("not an app bundle (a folder ending in .app): %1").arg(given));
    if (!info.isSymLink()) return info.absoluteFilePath();
    const QString target = info.canonicalFilePath();
    if (QFileInfo(target).fileName() != info.fileName())
        throw UsageFailure(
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
    QString baseUrl;  // what the manifest names the objects under
    // The live release is this version: what it carries is kept unless given anew.
    bool republish = false;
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

// A dry run's archive, made outside the bucket.
class ScratchObject : public StagedObject {
public:
    explicit ScratchObject(QString path) : path_(std::move(path)) {}
    ~ScratchObject() override { QFile::remove(path_); }
    QString path() const override { return path_; }

private:
    QString path_;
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

// Installers built with timestamp keys take a changed manifest only once it has a fresh
// timestamp: said when the bucket has one beside it.
std::optional<QString> timestampNote(const Bucket& bucket, const QString& manifestKey) {
    const QString stamp = manifestKey.chopped(int(sizeof(".json") - 1)) + QStringLiteral(".timestamp");
    if (!bucket.exists(stamp)) return std::nullopt;
    return QStringLiteral(
               "%1 no longer names this manifest: run vantle-publish timestamp, or installers built with "
               "timestamp keys keep what they have")
        .arg(bucket.locationOf(stamp));
}

// Where the live manifest's objects are served: its archive URL without "/<id>/<name>".
std::optional<QString> baseUrlOf(const PlatformAsset& asset) {
    const qsizetype name = asset.url.lastIndexOf(QLatin1Char('/'));
    const qsizetype id = name > 0 ? asset.url.lastIndexOf(QLatin1Char('/'), name - 1) : -1;
    if (id <= 0) return std::nullopt;
    return asset.url.left(id);
}

// Names people give the default channel, which installers read without any channel.
bool meansTheDefaultChannel(const QString& channel) {
    static const QStringList names{QStringLiteral("stable"), QStringLiteral("release"), QStringLiteral("production"),
                                   QStringLiteral("main"), QStringLiteral("latest")};
    return names.contains(channel);
}

// A bucket given one folder too deep holds the app's manifest at its top (one look, not a
// listing: an object store's may be long).
void requireBucketTop(const Bucket& bucket, const QString& id, const QString& manifestKey) {
    const QString name = manifestKey.mid(id.size() + 1);
    if (bucket.exists(name))
        throw Refused(QStringLiteral("%1 holds %2 at its top: it is an app's folder, not a bucket; give the folder "
                                     "above it (the one holding %3/)")
                          .arg(bucket.location(), name, id));
}

// The base URL the manifest will name: the one given, which must be the live manifest's
// unless moved; else the live manifest's; else, for an S3 bucket, the built-in one.
QString chooseBaseUrl(PublishRun& run) {
    const PublishOptions& options = run.options;
    const std::optional<PlatformAsset> live = run.current ? run.current->assetFor(options.platform) : std::nullopt;
    const std::optional<QString> liveBase = live ? baseUrlOf(*live) : std::nullopt;
    if (!options.baseUrl.isEmpty()) {
        if (liveBase && *liveBase != options.baseUrl && !options.moveBaseUrl)
            throw Refused(QStringLiteral("--base-url %1 is not where the live release is served (%2, from %3): every "
                                         "download would go to the new place. Give --base-url %2, or add "
                                         "--move-base-url when the bucket is now served at %1")
                              .arg(options.baseUrl, *liveBase, live->url));
        return options.baseUrl;
    }
    if (liveBase) return *liveBase;
    if (!isS3Bucket(options.bucket) || options.fallbackBaseUrl.isEmpty())
        throw UsageFailure(
            QStringLiteral("give --base-url: the URL %1 is served under (the first release names it; "
                           "later ones take the live manifest's)%2")
                .arg(options.bucket, options.fallbackBaseUrl.isEmpty()
                                         ? QString()
                                         : QStringLiteral("; the built-in one is %1").arg(options.fallbackBaseUrl)));
    run.published.notes
        << QStringLiteral("no --base-url: the archive is named under the built-in %1").arg(options.fallbackBaseUrl);
    return options.fallbackBaseUrl;
}

// Everything checked before anything is written: names, the bundle's rules, the bucket and
// its lock, the manifest there and whether this version may follow it, the signing key.
void startPublish(PublishRun& run) {
    const PublishOptions& options = run.options;
    run.bundle = resolveBundle(options.bundle);
    run.bundleName = QFileInfo(run.bundle).fileName();
    const std::optional<QString> version = readInstalledVersion(run.bundle);
    if (!version)
        throw Refused(
            QStringLiteral(
                "the installer cannot read CFBundleShortVersionString from %1/Contents/Info.plist "
                "(missing key, empty value or binary property list); every run would download this release again")
                .arg(run.bundle));
    run.version = *version;
    run.name = options.name.isEmpty() ? run.bundleName.chopped(4) : options.name;
    requirePlainName(QStringLiteral("--id"), options.id);
    requirePlainName(QStringLiteral("--platform"), options.platform);
    requirePlainName(QStringLiteral("--name"), run.name);
    if (!isOrderedVersion(run.version))
        throw Refused(QStringLiteral("the bundle's version \"%1\" is not one installers can order: give numbers "
                                     "separated by dots, optionally followed by - and a pre-release (1.0.0, "
                                     "2.0.0-beta.1) in CFBundleShortVersionString")
                          .arg(run.version));
    if (options.rollout && (*options.rollout < 0 || *options.rollout > 100))
        throw UsageFailure(QStringLiteral("--percent needs a percentage from 0 to 100"));
    if (const QStringList problems = bundleProblems(run.bundle); !problems.isEmpty())
        throw Refused(QStringLiteral("the bundle has %1").arg(problems.first()));
    BucketOptions bucketOptions = options.bucketOptions;
    bucketOptions.cancellation = &run.cancellation;
    run.bucket = openBucket(options.bucket, bucketOptions);
    run.bucket->requireExists();
    // Another publish or prune of this tool into the bucket finishes first: the manifest
    // read here is still the current one when this publish writes. A dry run writes no lock.
    if (!options.dryRun)
        run.lock = run.bucket->lockReleases(
            [&run] { run.say(QStringLiteral("waiting for another publish into the bucket")); });

    run.manifestKeyName = manifestKeyFor(options.id, options.platform, options.channel);
    requireBucketTop(*run.bucket, options.id, run.manifestKeyName);
    run.currentObject = run.bucket->read(run.manifestKeyName);
    try {
        if (run.currentObject) run.current = parseManifest(run.currentObject->bytes);
    } catch (const Failure&) {
        // An unreadable manifest is what this publish replaces.
    }
    if (!run.currentObject && meansTheDefaultChannel(options.channel))
        throw UsageFailure(QStringLiteral("--channel %1 makes a channel of its own, which installers read only when "
                                          "the app asks for it; leave --channel out to publish to every machine")
                               .arg(options.channel));
    run.baseUrl = chooseBaseUrl(run);
    const std::optional<PlatformAsset> live = run.current ? run.current->assetFor(options.platform) : std::nullopt;
    const bool liveSigned = live && live->signatureV2;
    const bool liveOrdered = run.current && isOrderedVersion(run.current->latestVersion);
    if (run.current && !liveOrdered)
        run.published.notes << QStringLiteral(
                                   "the live version \"%1\" is not one installers can order; %2 replaces it, but "
                                   "machines that installed it may take %2 for a lower version")
                                   .arg(run.current->latestVersion, run.version);
    const bool lower = liveOrdered && compareVersions(run.version, run.current->latestVersion) < 0;
    run.republish = live && liveOrdered && compareVersions(run.version, run.current->latestVersion) == 0;
    if (lower && !options.allowDowngrade) {
        if (!options.force)
            throw Refused(QStringLiteral("version %1 is lower than the published %2: every installer would downgrade "
                                         "to it; use --allow-downgrade if that is meant")
                              .arg(run.version, run.current->latestVersion));
        if (options.signingKey || liveSigned)
            throw Refused(QStringLiteral("version %1 is lower than the published %2, and the release is signed: "
                                         "installers with release keys that took %2 would refuse it. --force does "
                                         "not downgrade a signed release; --allow-downgrade signs that it may")
                              .arg(run.version, run.current->latestVersion));
    }
    // Loaded before anything is written, so a bad key leaves the bucket untouched.
    if (options.signingKey) {
        requireOutsideBucket(*options.signingKey,
                             isS3Bucket(options.bucket) ? std::nullopt : std::optional(options.bucket));
        run.signingKey.emplace(*options.signingKey, KeyUse::release);
        run.published.signedBy = run.signingKey->publicKey();
        // What this publish signs of the live release (the previous one it keeps, the bound
        // of a downgrade), and the live release a new key replaces, must be signed by a key
        // this publish trusts.
        if (live && (liveSigned || (options.rollout && *options.rollout < 100) || options.allowDowngrade))
            requireTrustedLive(*run.current, options.platform, keysToTrust(*run.signingKey, options.trustedKeys),
                               run.bucket->locationOf(run.manifestKeyName));
    }

    if (options.rollout && *options.rollout < 100 && !live)
        throw Refused(QStringLiteral(
            "--percent below 100 needs a release already published: the machines outside the rollout keep that one"));

    run.prefix = options.id + QLatin1Char('/');
    run.published.version = run.version;
    run.published.channel = options.channel;
    if (options.dryRun) return;
    run.bucket->requireWritable(run.prefix);
    run.published.notes << run.bucket->removeAbandonedUploads(run.prefix, archiveNameOf(options.platform));
}

// The archive, made where the bucket stages it, then checked as the installer will take
// it: the bundle was checked before it was archived, but may have changed meanwhile.
MadeArchive makeArchive(const PublishRun& run, const QString& scratchDir) {
    MadeArchive made;
    made.objectName = QStringLiteral("%1-%2-%3.zip").arg(run.bundleName.chopped(4), run.version, run.options.platform);
    made.staged = run.options.dryRun ? std::make_unique<ScratchObject>(scratchDir + QStringLiteral("/archive.zip"))
                                     : run.bucket->stage(run.prefix + made.objectName);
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
            throw Refused(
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
    run.published.written << bucket.locationOf(archive.key);
    if (run.options.dryRun) return archive;
    PutRequest immutable{QStringLiteral("application/zip"),
                         QStringLiteral("public, max-age=31536000, immutable"),
                         PutMode::createOnly,
                         {},
                         {}};
    if (run.progress)
        immutable.progress = [&run](qint64 sent, qint64 total) {
            run.say(QStringLiteral("uploading %1 of %2 MB")
                        .arg(double(sent) / 1e6, 0, 'f', 1)
                        .arg(double(total) / 1e6, 0, 'f', 1),
                    total > 0 ? double(sent) / double(total) : -1);
        };
    if (bucket.put(archive.key, *made.staged, immutable) == PutResult::conditionFailed)
        throw BucketChanged(QStringLiteral("%1 appeared while publishing (another publisher?); not replaced")
                                .arg(bucket.locationOf(archive.key)));
    return archive;
}

// An object that never changes once written: created where none is, else it must hold
// these very bytes.
void putImmutable(PublishRun& run, const QString& key, const QByteArray& bytes, const QString& type) {
    Bucket& bucket = *run.bucket;
    if (run.options.dryRun) {
        const std::optional<StoredObject> existing = bucket.read(key);
        if (existing && existing->bytes != bytes)
            throw StateFailure(QStringLiteral("%1 exists with other bytes; not replaced").arg(bucket.locationOf(key)));
        if (!existing) run.published.written << bucket.locationOf(key);
        return;
    }
    if (bucket.put(key, bytes,
                   {type, QStringLiteral("public, max-age=31536000, immutable"), PutMode::createOnly, {}, {}}) ==
        PutResult::conditionFailed) {
        const std::optional<StoredObject> existing = bucket.read(key);
        if (!existing || existing->bytes != bytes)
            throw StateFailure(QStringLiteral("%1 exists with other bytes; not replaced").arg(bucket.locationOf(key)));
        return;
    }
    run.published.written << bucket.locationOf(key);
}

// The file index beside the archive, made from the archive the manifest names; says how
// much an update from the previous release fetches by delta. Gives the index's text.
QByteArray putIndex(PublishRun& run, const PutArchive& archive) {
    Bucket& bucket = *run.bucket;
    run.say(QStringLiteral("indexing"));
    const FileIndex fileIndex = buildFileIndex(archive.localFile);
    const QByteArray indexText = fileIndex.toText();
    putImmutable(run, archive.key + QStringLiteral(".index"), indexText, QStringLiteral("text/plain; charset=utf-8"));
    const std::optional<PlatformAsset> previous =
        run.current ? run.current->assetFor(run.options.platform) : std::nullopt;
    if (previous && previous->indexUrl && !run.republish) {
        try {
            const QString key = objectPathOf(*previous->indexUrl, run.baseUrl);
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
    if (!bases.empty())
        run.published.notes << QStringLiteral(
                                   "patches: %1 against %2 earlier release(s), %3 bytes, in %4 s, peak memory %5 MiB")
                                   .arg(made.list.entries.size())
                                   .arg(made.releases)
                                   .arg(patchedBytes)
                                   .arg(made.seconds, 0, 'f', 1)
                                   .arg(double(made.peakMemory) / (1 << 20), 0, 'f', 0);
    if (made.list.entries.empty()) return std::nullopt;
    PutPatches put{made.list.toText(), archive.objectName + QStringLiteral(".patches")};
    putImmutable(run, prefix + put.objectName, made.patches, QStringLiteral("application/octet-stream"));
    putImmutable(run, archive.key + QStringLiteral(".patchlist"), put.listText,
                 QStringLiteral("text/plain; charset=utf-8"));
    return put;
}

// The manifest naming the archive and its index, signed when a key was given.
AppManifest composeManifest(PublishRun& run, const PutArchive& archive, const QByteArray& indexText,
                            std::int64_t unpackedSize, const std::optional<PutPatches>& patches) {
    const PublishOptions& options = run.options;
    AppManifest manifest;
    manifest.id = options.id;
    manifest.name = run.name;
    manifest.latestVersion = run.version;
    manifest.releaseNotes = options.notes;
    if (run.republish && !options.notes) manifest.releaseNotes = run.current->releaseNotes;
    PlatformAsset asset;
    asset.url = objectUrl(run.baseUrl, options.id, archive.objectName);
    asset.sha256 = archive.digest;
    asset.size = QFileInfo(archive.localFile).size();
    asset.unpackedSize = unpackedSize;
    asset.indexUrl = objectUrl(run.baseUrl, options.id, archive.objectName + QStringLiteral(".index"));
    asset.indexSha256 = sha256Hex(indexText);
    asset.indexSize = indexText.size();
    if (patches) {
        asset.patchListUrl = objectUrl(run.baseUrl, options.id, archive.objectName + QStringLiteral(".patchlist"));
        asset.patchListSha256 = sha256Hex(patches->listText);
        asset.patchListSize = patches->listText.size();
        asset.patchesUrl = objectUrl(run.baseUrl, options.id, patches->objectName);
    }
    asset.allowDowngrade = options.allowDowngrade;
    // The allowance replaces at most what is published now: replayed later, it cannot take
    // a newer installation back.
    if (options.allowDowngrade && run.current) asset.downgradeUpTo = run.current->latestVersion;
    asset.minimumSystemVersion =
        readPlistString(run.bundle + QStringLiteral("/Contents/Info.plist"), QStringLiteral("LSMinimumSystemVersion"));
    if (!options.channel.isEmpty()) asset.channel = options.channel;
    const std::optional<PlatformAsset> live = run.current ? run.current->assetFor(options.platform) : std::nullopt;
    // The release kept for machines outside a rollout or a halt. A signing publish names
    // one only once it verified (startPublish); an unsigned live one is not vouched for.
    // A rollback to every machine keeps none: its previous one is the release it takes
    // them back from, which a halt must not serve again.
    const bool rollback = live && compareVersions(run.version, run.current->latestVersion) < 0 &&
                          !(options.rollout && *options.rollout < 100);
    const bool mayKeep = live && (!run.signingKey || live->signatureV2) && !rollback;
    if (run.republish && !mayKeep) {
        // Signing over an unsigned live release: none of its choices is vouched for (a
        // share below 100 was refused before anything was written).
        run.published.notes << QStringLiteral(
                                   "republishing %1 signed over the unsigned live release: its share and previous "
                                   "release are not kept")
                                   .arg(run.version);
    } else if (run.republish) {
        asset.previous = live->previous;
        asset.rolloutPercent = options.rollout ? options.rollout : live->rolloutPercent;
        if (!options.rollout) asset.haltedFrom = live->haltedFrom;
        QStringList kept;
        if (!options.rollout && live->rolloutPercent)
            kept << (live->haltedFrom ? QStringLiteral("the halt (it had %1 %)").arg(*live->haltedFrom)
                                      : QStringLiteral("the rollout at %1 %").arg(*live->rolloutPercent));
        if (asset.previous) kept << QStringLiteral("the previous release %1").arg(asset.previous->version);
        if (!options.notes && run.current->releaseNotes) kept << QStringLiteral("the release notes");
        if (!kept.isEmpty())
            run.published.notes << QStringLiteral("republishing %1: kept %2 (give --percent or --notes to change them)")
                                       .arg(run.version, kept.join(QStringLiteral(", ")));
    } else if (mayKeep) {
        auto previous = std::make_shared<PreviousRelease>();
        if (live->haltedFrom && live->previous) {
            // The halted release was served to nobody new: its own previous one stays.
            *previous = *live->previous;
        } else {
            previous->version = run.current->latestVersion;
            previous->asset = *live;
        }
        previous->asset.previous.reset();  // one release back
        previous->asset.rolloutPercent.reset();
        previous->asset.haltedFrom.reset();
        asset.previous = std::move(previous);
        if (options.rollout && *options.rollout < 100) asset.rolloutPercent = *options.rollout;
    }
    if (asset.rolloutPercent && *asset.rolloutPercent >= 100) asset.rolloutPercent.reset();
    if (run.signingKey) signAsset(*run.signingKey, manifest, options.platform, asset);
    manifest.platforms.emplace_back(options.platform, asset);
    return manifest;
}

// The manifest replaced, only if it is still the one read at the start. Clients
// revalidate it on every fetch; it names the one immutable archive.
void replaceManifest(PublishRun& run, const AppManifest& manifest) {
    run.published.written << run.bucket->locationOf(run.manifestKeyName);
    if (run.options.dryRun) return;
    run.say(QStringLiteral("writing the manifest"));
    const PutRequest replaceIfUnchanged{QStringLiteral("application/json"),
                                        QStringLiteral("no-cache"),
                                        PutMode::replaceIfUnchanged,
                                        run.currentObject ? std::optional(run.currentObject->tag) : std::nullopt,
                                        {}};
    if (run.bucket->put(run.manifestKeyName, QByteArray::fromStdString(manifest.toJson().dump(2) + "\n"),
                        replaceIfUnchanged) == PutResult::conditionFailed)
        throw BucketChanged(
            QStringLiteral("the manifest %1 changed while publishing (another publisher?); not replaced")
                .arg(run.bucket->locationOf(run.manifestKeyName)));
}

}  // namespace

Published publish(const PublishOptions& options, const ProgressFn& progress) {
    const Cancellation never;
    PublishRun run(options, progress, options.cancellation ? *options.cancellation : never);
    startPublish(run);
    const QTemporaryDir scratch;
    const MadeArchive made = makeArchive(run, scratch.path());
    const PutArchive archive = putArchive(run, made, scratch.path());
    const QByteArray index = putIndex(run, archive);
    const std::optional<PutPatches> patches = putPatches(run, archive, index, scratch.path());
    const AppManifest manifest = composeManifest(run, archive, index, made.unpackedSize, patches);
    replaceManifest(run, manifest);
    if (!options.dryRun)
        if (const std::optional<QString> note = timestampNote(*run.bucket, run.manifestKeyName))
            run.published.notes << *note;
    const PlatformAsset& asset = manifest.platforms.front().second;
    run.published.rolloutPercent = asset.rolloutPercent;
    if (asset.previous) run.published.previousVersion = asset.previous->version;
    run.published.archivePath = run.bucket->locationOf(archive.key);
    run.published.url = asset.url;
    run.published.size = asset.size.value_or(0);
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

namespace {

// The manifest a share command changes, read under the bucket's lock, with the key that
// signs it again once what it carries verifies.
struct ShareEdit {
    std::unique_ptr<Bucket> bucket;
    std::unique_ptr<BucketLock> lock;
    QString key;
    StoredObject object;
    AppManifest manifest;
    PlatformAsset* asset = nullptr;
    std::optional<SigningKey> signingKey;
    RolloutChange change;
};

ReleaseStatus statusOf(const AppManifest& manifest, const QString& key, const QString& platform, const QString& channel,
                       const QStringList& publicKeys) {
    ReleaseStatus status;
    status.manifestKey = key;
    status.platform = platform;
    status.channel = channel;
    status.version = manifest.latestVersion;
    const std::optional<PlatformAsset> asset = manifest.assetFor(platform);
    if (!asset) return status;
    status.url = asset->url;
    status.rolloutPercent = asset->rolloutPercent;
    status.haltedFrom = asset->haltedFrom;
    if (asset->previous) status.previousVersion = asset->previous->version;
    status.isSigned = asset->signatureV2.has_value();
    for (const QString& publicKey : publicKeys)
        if (!trustOf(manifest, platform, *asset, {publicKey}).releaseRefusal) {
            status.signedBy = publicKey;
            break;
        }
    return status;
}

void startShareEdit(ShareEdit& edit, const RolloutOptions& options) {
    edit.bucket = openBucket(options.bucket, options.bucketOptions);
    edit.bucket->requireExists();
    if (!options.dryRun) edit.lock = edit.bucket->lockReleases({});
    edit.key = manifestKeyFor(options.id, options.platform, options.channel);
    std::optional<StoredObject> object = edit.bucket->read(edit.key);
    if (!object) throw Refused(QStringLiteral("no manifest at %1").arg(edit.bucket->locationOf(edit.key)));
    edit.object = std::move(*object);
    edit.manifest = parseManifest(edit.object.bytes);
    auto found = std::find_if(edit.manifest.platforms.begin(), edit.manifest.platforms.end(),
                              [&options](const auto& entry) { return entry.first == options.platform; });
    if (found == edit.manifest.platforms.end())
        throw Refused(QStringLiteral("the manifest has no \"%1\" asset").arg(options.platform));
    edit.asset = &found->second;
    // Signed again below with every value it holds: only once they verify.
    if (options.signingKey) {
        requireOutsideBucket(*options.signingKey,
                             isS3Bucket(options.bucket) ? std::nullopt : std::optional(options.bucket));
        edit.signingKey.emplace(*options.signingKey, KeyUse::release);
        requireTrustedLive(edit.manifest, options.platform, keysToTrust(*edit.signingKey, options.trustedKeys),
                           edit.bucket->locationOf(edit.key));
    } else if (edit.asset->signatureV2) {
        throw Refused(QStringLiteral(
            "the release is signed: give --signing-key, or keyed installers would refuse the changed share"));
    }
    const QStringList signer = edit.signingKey ? QStringList{edit.signingKey->publicKey()} : QStringList{};
    edit.change.before = statusOf(edit.manifest, edit.key, options.platform, options.channel, signer);
    edit.change.manifestPath = edit.bucket->locationOf(edit.key);
}

void finishShareEdit(ShareEdit& edit, const RolloutOptions& options) {
    if (edit.signingKey) signAsset(*edit.signingKey, edit.manifest, options.platform, *edit.asset);
    const QStringList signer = edit.signingKey ? QStringList{edit.signingKey->publicKey()} : QStringList{};
    edit.change.after = statusOf(edit.manifest, edit.key, options.platform, options.channel, signer);
    edit.change.written << edit.change.manifestPath;
    if (options.dryRun) return;
    const PutRequest request{QStringLiteral("application/json"),
                             QStringLiteral("no-cache"),
                             PutMode::replaceIfUnchanged,
                             edit.object.tag,
                             {}};
    if (edit.bucket->put(edit.key, QByteArray::fromStdString(edit.manifest.toJson().dump(2) + "\n"), request) ==
        PutResult::conditionFailed)
        throw BucketChanged(
            QStringLiteral("the manifest %1 changed meanwhile; run again").arg(edit.change.manifestPath));
    if (const std::optional<QString> note = timestampNote(*edit.bucket, edit.key)) edit.change.notes << *note;
}

// The halt's mark beside the archive: prune never removes a halted release.
QString haltMarkOf(const PlatformAsset& asset) {
    const QString object = objectPathOf(asset.url, baseUrlOf(asset).value_or(QString()));
    return object.isEmpty() ? QString() : object + QStringLiteral(".halted");
}

}  // namespace

RolloutChange setRollout(const RolloutOptions& options) {
    if (options.percent < 0 || options.percent > 100)
        throw UsageFailure(QStringLiteral("--percent needs a percentage from 0 to 100"));
    ShareEdit edit;
    startShareEdit(edit, options);
    PlatformAsset& asset = *edit.asset;
    if (asset.haltedFrom)
        throw Refused(QStringLiteral("%1 is halted (it had %2 %): resume it first (vantle-publish resume, which takes "
                                     "--percent too)")
                          .arg(edit.manifest.latestVersion)
                          .arg(*asset.haltedFrom));
    if (options.percent >= 100) {
        asset.rolloutPercent.reset();  // the previous release stays named, for a halt
    } else {
        if (!asset.previous)
            throw Refused(QStringLiteral(
                "the release has no previous one to keep for the machines outside: publish it with --percent"));
        asset.rolloutPercent = options.percent;
    }
    finishShareEdit(edit, options);
    return std::move(edit.change);
}

RolloutChange halt(const RolloutOptions& options) {
    ShareEdit edit;
    startShareEdit(edit, options);
    PlatformAsset& asset = *edit.asset;
    if (asset.haltedFrom)
        throw Refused(QStringLiteral("%1 is halted already (it had %2 %)")
                          .arg(edit.manifest.latestVersion)
                          .arg(*asset.haltedFrom));
    if (!asset.previous)
        throw Refused(QStringLiteral("%1 names no previous release to serve instead (it was the first published, or "
                                     "was published before releases kept their previous one); to take machines "
                                     "back, publish the older release with --allow-downgrade")
                          .arg(edit.manifest.latestVersion));
    asset.haltedFrom = asset.rolloutPercent.value_or(100);
    asset.rolloutPercent = 0;
    // Marked before the manifest changes: a halted release's archive is never pruned.
    const QString mark = haltMarkOf(asset);
    if (!mark.isEmpty()) {
        edit.change.written << edit.bucket->locationOf(mark);
        if (!options.dryRun)
            edit.bucket->put(
                mark, QStringLiteral("halted %1\n").arg(edit.manifest.latestVersion).toUtf8(),
                {QStringLiteral("text/plain; charset=utf-8"), QStringLiteral("no-cache"), PutMode::createOnly, {}, {}});
    }
    finishShareEdit(edit, options);
    return std::move(edit.change);
}

RolloutChange resume(const ResumeOptions& options) {
    const RolloutOptions& where = options.where;
    if (options.percent && (*options.percent < 0 || *options.percent > 100))
        throw UsageFailure(QStringLiteral("--percent needs a percentage from 0 to 100"));
    ShareEdit edit;
    startShareEdit(edit, where);
    PlatformAsset& asset = *edit.asset;
    if (!asset.haltedFrom) throw Refused(QStringLiteral("%1 is not halted").arg(edit.manifest.latestVersion));
    const int percent = options.percent.value_or(*asset.haltedFrom);
    asset.haltedFrom.reset();
    if (percent >= 100)
        asset.rolloutPercent.reset();
    else
        asset.rolloutPercent = percent;
    finishShareEdit(edit, where);
    // The mark goes once the manifest no longer halts it.
    if (const QString mark = haltMarkOf(asset); !mark.isEmpty() && edit.bucket->exists(mark)) {
        edit.change.removed << edit.bucket->locationOf(mark);
        if (!where.dryRun) edit.bucket->remove(mark);
    }
    return std::move(edit.change);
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

namespace {

QStringList releaseProblems(const VerifyOptions& given, ReleaseStatus& status) {
    VerifyOptions options = given;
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
    status = statusOf(*manifest, manifestKeyName, platform, options.channel, options.publicKeys);
    // Without a base URL, the manifest's own; a given one must be where the manifest points
    // installers, or every download goes elsewhere.
    if (options.baseUrl.isEmpty()) {
        options.baseUrl = baseUrlOf(*asset).value_or(QString());
    } else if (!asset->url.startsWith(options.baseUrl + QLatin1Char('/'))) {
        problems << QStringLiteral(
                        "the archive's URL %1 is not under the base URL %2: installers would download it "
                        "from there")
                        .arg(asset->url, options.baseUrl);
    }
    for (const std::optional<QString>& url : {asset->indexUrl, asset->patchListUrl, asset->patchesUrl})
        if (url && baseUrlOf(*asset) && !url->startsWith(*baseUrlOf(*asset) + QLatin1Char('/')))
            problems << QStringLiteral("%1 is not under the archive's base URL %2").arg(*url, *baseUrlOf(*asset));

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

    // Machines outside a rollout or a halt download the previous release.
    if (const std::shared_ptr<const PreviousRelease>& previous = asset->previous) {
        const QString key = objectPathOf(previous->asset.url, options.baseUrl);
        if (key.isEmpty() || !bucket->exists(key))
            problems << QStringLiteral(
                            "the previous release %1's archive %2 is not in the bucket: machines outside the "
                            "rollout would fail to download it")
                            .arg(previous->version, previous->asset.url);
    }
    if (options.fetch && asset->sha256)
        if (const std::optional<QString> problem = fetchProblem(
                asset->url, *asset->sha256, asset->size, options.extraCaFile, options.bucketOptions.cancellation))
            problems << *problem;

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

}  // namespace

VerifyReport verifyRelease(const VerifyOptions& options) {
    VerifyReport report;
    report.signatureChecked = !options.publicKeys.isEmpty();
    report.release.platform = options.platform;
    report.release.channel = options.channel;
    report.problems = releaseProblems(options, report.release);
    return report;
}

QStringList verify(const VerifyOptions& options) { return verifyRelease(options).problems; }

std::vector<ReleaseStatus> status(const VerifyOptions& options) {
    const std::unique_ptr<Bucket> bucket = openBucket(options.bucket, options.bucketOptions);
    bucket->requireExists();
    const QString prefix = options.id + QLatin1Char('/');
    std::vector<ReleaseStatus> found;
    for (const QString& name : bucket->list(prefix)) {
        if (!name.startsWith(QStringLiteral("manifest.")) || !name.endsWith(QStringLiteral(".json"))) continue;
        // manifest.<platform>[.<channel>].json
        const QStringList parts = name.mid(9, name.size() - 9 - 5).split(QLatin1Char('.'));
        const QString platform = parts.first();
        const QString channel = parts.size() > 1 ? parts.mid(1).join(QLatin1Char('.')) : QString();
        const std::optional<StoredObject> object = bucket->read(prefix + name);
        if (!object) continue;  // removed meanwhile
        AppManifest manifest;
        try {
            manifest = parseManifest(object->bytes);
        } catch (const Failure& failure) {
            throw StateFailure(
                QStringLiteral("cannot read %1: %2").arg(bucket->locationOf(prefix + name), failure.message()));
        }
        found.push_back(statusOf(manifest, prefix + name, platform, channel, options.publicKeys));
    }
    return found;
}

QStringList prune(const VerifyOptions& options, bool dryRun) {
    const std::unique_ptr<Bucket> bucket = openBucket(options.bucket, options.bucketOptions);
    bucket->requireExists();
    // No publish of this tool adds an archive or changes a manifest meanwhile.
    const std::unique_ptr<BucketLock> lock = dryRun ? nullptr : bucket->lockReleases({});
    if (const QStringList problems = verify(options); !problems.isEmpty())
        throw Refused(QStringLiteral("the release is not sound (%1); nothing pruned").arg(problems.first()));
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
            for (const auto& [key, asset] : manifest.platforms) {
                const QString base = baseUrlOf(asset).value_or(options.baseUrl);
                named << objectPathOf(asset.url, base);
                // The machines outside a rollout, or all of them in a halt, take this one.
                if (asset.previous) named << objectPathOf(asset.previous->asset.url, base);
            }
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
        if (names.contains(name + QStringLiteral(".halted"))) continue;  // a halted release stays
        const std::optional<QDateTime> written = bucket->lastModified(prefix + name);
        if (!written || !written->isValid()) continue;
        bool mayBeInFlight = false;
        for (auto it = manifestWritten.cbegin(); it != manifestWritten.cend(); ++it)
            if (archiveNameOf(it.key()).match(name).hasMatch() && *written >= it.value()) mayBeInFlight = true;
        if (mayBeInFlight) continue;
        if (!dryRun) bucket->remove(prefix + name);
        removed << bucket->locationOf(prefix + name);
        // Its file index and patches go with it.
        for (const QString& beside :
             {QStringLiteral(".index"), QStringLiteral(".patches"), QStringLiteral(".patchlist")})
            if (names.contains(name + beside)) {
                if (!dryRun) bucket->remove(prefix + name + beside);
                removed << bucket->locationOf(prefix + name + beside);
            }
    }
    return removed;
}

}  // namespace vantle::publish
