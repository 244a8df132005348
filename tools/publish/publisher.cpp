#include "publish/publisher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "build_config.h"
#include "installer/archive.h"
#include "installer/bundle.h"
#include "installer/manifest.h"
#include "installer/release_signature.h"
#include "publish/signing_key.h"
#include "shared/blocking_wait.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/sha256.h"

namespace vantle::publish {
namespace {

const QString kStagingPrefix = QStringLiteral(".publish-");

// The installer's own extraction, so what is checked is what users will get. Returns
// the failure's text, empty on success.
QString unpack(const QString& archive, const QString& destDir) {
    const Cancellation never;
    try {
        blockingWait(extractZip(archive, destDir, never));
        return {};
    } catch (const Failure& failure) {
        return failure.text();
    }
}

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

QString defaulted(const QString& value, const char* fallback) {
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

QString manifestPathOf(const QString& bucket, const QString& id, const QString& platform) {
    return bucket + QLatin1Char('/') + id + QStringLiteral("/manifest.") + platform + QStringLiteral(".json");
}

// Object names and the app's name must not climb out of the bucket or the install
// root, or smuggle separators in.
void requirePlainName(const QString& what, const QString& value) {
    const bool control =
        std::any_of(value.begin(), value.end(), [](QChar c) { return c.unicode() < 0x20 || c == QChar(0x7f); });
    if (value.isEmpty() || value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('\\')) || control ||
        value == QStringLiteral(".") || value == QStringLiteral(".."))
        throw StateFailure(QStringLiteral("%1 must be a plain name, got \"%2\"").arg(what, value));
}

void writeAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw StateFailure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

std::optional<AppManifest> readManifest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return parseManifest(file.readAll());
}

bool sameFileBytes(const QString& a, const QString& b) {
    QFile first(a), second(b);
    if (first.size() != second.size() || !first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
        return false;
    while (!first.atEnd())
        if (first.read(1 << 20) != second.read(1 << 20)) return false;
    return true;
}

// Entry paths under root, relative to it, sorted; links are listed, not followed.
QStringList relativeEntries(const QString& root) {
    const QDir base(root);
    QStringList relative;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) relative << base.relativeFilePath(it.next());
    relative.sort();
    return relative;
}

// Same entries, kinds, permissions, link targets and file bytes; links are not followed.
// Both roots are made absolute first: relative paths are computed against them.
bool sameTree(const QString& a, const QString& b) {
    const QString rootA = QFileInfo(a).absoluteFilePath(), rootB = QFileInfo(b).absoluteFilePath();
    const QStringList names = relativeEntries(rootA);
    if (names != relativeEntries(rootB)) return false;
    for (const QString& name : names) {
        const QFileInfo x(rootA + QLatin1Char('/') + name), y(rootB + QLatin1Char('/') + name);
        if (x.isSymLink() != y.isSymLink() || x.isDir() != y.isDir()) return false;
        if (x.isSymLink()) {
            if (x.symLinkTarget() != y.symLinkTarget()) return false;
            continue;
        }
        if ((x.permissions() & 0x7777) != (y.permissions() & 0x7777)) return false;
        if (!x.isDir() && !sameFileBytes(x.filePath(), y.filePath())) return false;
    }
    return true;
}

// Whether the archive holds exactly this bundle.
bool archiveHolds(const QString& archive, const QString& bundle, const QString& bundleName) {
    QTemporaryDir unpacked;
    if (!unpack(archive, unpacked.path()).isEmpty()) return false;
    const QStringList top = QDir(unpacked.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    return top == QStringList{bundleName} && sameTree(unpacked.path() + QLatin1Char('/') + bundleName, bundle);
}

// A staging folder beside the archives, locked for as long as this publisher runs, so a
// later publisher can tell one left by a killed run (unlocked) from a running one.
class Staging {
public:
    explicit Staging(const QString& folder)
        : dir_(folder + QLatin1Char('/') + kStagingPrefix + QStringLiteral("XXXXXX")) {
        if (!dir_.isValid()) throw StateFailure(QStringLiteral("cannot write into %1").arg(folder));
        lock_ = ::open(QFile::encodeName(dir_.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0)
            throw StateFailure(QStringLiteral("cannot lock %1").arg(dir_.path()));
    }
    ~Staging() {
        dir_.remove();
        if (lock_ >= 0) ::close(lock_);
    }
    QString file(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }

private:
    QTemporaryDir dir_;
    int lock_ = -1;
};

// Staging folders whose publisher is gone (no one holds their lock): a run killed hard.
QStringList removeStaleStaging(const QString& folder) {
    QStringList removed;
    const QStringList names =
        QDir(folder).entryList({kStagingPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            try {
                removeTree(path);
                removed << QStringLiteral("removed %1, left by an interrupted publish").arg(path);
            } catch (const Failure&) {
            }
        }
        ::close(fd);
    }
    return removed;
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

}  // namespace

int compareVersions(const QString& a, const QString& b) {
    const QStringList x = a.split(QLatin1Char('.')), y = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        const QString p = x.value(i, QStringLiteral("0")), q = y.value(i, QStringLiteral("0"));
        bool numericP = false, numericQ = false;
        const qulonglong m = p.toULongLong(&numericP), n = q.toULongLong(&numericQ);
        const int order = numericP && numericQ ? (m < n ? -1 : m > n ? 1 : 0) : QString::compare(p, q);
        if (order != 0) return order < 0 ? -1 : 1;
    }
    return 0;
}

QStringList bundleProblems(const QString& bundle) {
    const QString root = QFileInfo(bundle).absoluteFilePath();
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    QStringList problems;
    for (const QString& relative : relativeEntries(root)) {
        const QString path = root + QLatin1Char('/') + relative;
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            const QString target = QFile::decodeName(QByteArray::fromStdString(
                std::filesystem::read_symlink(QFile::encodeName(path).toStdString()).string()));
            // Resolved for real where it resolves (a chain of links may climb out), else by its text.
            const QString real = QFileInfo(path).canonicalFilePath();
            const bool outside =
                target.startsWith(QLatin1Char('/')) ||
                (!real.isEmpty() ? real != realRoot && !real.startsWith(realRoot + QLatin1Char('/'))
                                 : QDir::cleanPath(QFileInfo(relative).path() + QLatin1Char('/') + target)
                                       .startsWith(QStringLiteral("..")));
            if (outside) problems << QStringLiteral("a link that leaves the bundle: %1 -> %2").arg(relative, target);
            continue;
        }
        if (info.st_mode & S_ISUID) problems << QStringLiteral("a set-user-id entry: %1").arg(relative);
        if (info.st_mode & S_ISGID) problems << QStringLiteral("a set-group-id entry: %1").arg(relative);
        if (info.st_mode & S_IWOTH) problems << QStringLiteral("a world-writable entry: %1").arg(relative);
    }
    return problems;
}

Published publish(const PublishOptions& options, const ProgressFn& progress) {
    const Cancellation never;
    const Cancellation& cancellation = options.cancellation ? *options.cancellation : never;
    const QString bundle = resolveBundle(options.bundle);
    const QString bundleName = QFileInfo(bundle).fileName();
    const std::optional<QString> version = readInstalledVersion(bundle);
    if (!version)
        throw StateFailure(
            QStringLiteral(
                "the installer cannot read CFBundleShortVersionString from %1/Contents/Info.plist "
                "(missing key, empty value or binary property list); every run would download this release again")
                .arg(bundle));
    const QString id = defaulted(options.id, config::appId);
    const QString platform = defaulted(options.platform, config::platformKey);
    const QString name = options.name.isEmpty() ? bundleName.chopped(4) : options.name;
    const QString baseUrl = defaulted(options.baseUrl, config::manifestBaseUrl);
    requirePlainName(QStringLiteral("--id"), id);
    requirePlainName(QStringLiteral("--platform"), platform);
    requirePlainName(QStringLiteral("--name"), name);
    requirePlainName(QStringLiteral("the version"), *version);
    if (const QStringList problems = bundleProblems(bundle); !problems.isEmpty())
        throw StateFailure(QStringLiteral("the bundle has %1").arg(problems.first()));
    if (!QFileInfo(options.bucket).isDir())
        throw StateFailure(QStringLiteral("no bucket folder at %1").arg(options.bucket));

    const QString manifestPath = manifestPathOf(options.bucket, id, platform);
    std::optional<AppManifest> current;
    try {
        current = readManifest(manifestPath);
    } catch (const Failure&) {
        // An unreadable manifest is what this publish replaces.
    }
    if (current && compareVersions(*version, current->latestVersion) < 0 && !options.allowDowngrade && !options.force)
        throw StateFailure(QStringLiteral("version %1 is lower than the published %2: every installer would downgrade "
                                          "to it; use --allow-downgrade if that is meant")
                               .arg(*version, current->latestVersion));
    // Loaded before anything is written, so a bad key leaves the bucket untouched.
    std::optional<SigningKey> signingKey;
    if (options.signingKey) signingKey.emplace(*options.signingKey);

    const QString folder = options.bucket + QLatin1Char('/') + id;
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isWritable())
        throw StateFailure(QStringLiteral("cannot write into %1").arg(folder));
    Published published;
    published.version = *version;
    published.notes = removeStaleStaging(folder);

    // The archive is made beside its final place and moved in only when complete.
    const Staging staging(folder);
    const QString stem = bundleName.chopped(4);
    QString objectName = QStringLiteral("%1-%2-%3.zip").arg(stem, *version, platform);
    const QString staged = staging.file(objectName);
    if (progress) progress(QStringLiteral("archiving"), -1);
    try {
        blockingWait(createZip(bundle, staged, cancellation));
    } catch (const CancelledFailure&) {
        throw;
    } catch (const Failure& failure) {
        throw StateFailure(QStringLiteral("archiving failed: %1").arg(failure.text().trimmed()));
    }
    QString digest = sha256Of(staged, progress, &cancellation);

    QString archive = folder + QLatin1Char('/') + objectName;
    bool keepExisting = false;
    if (QFileInfo::exists(archive)) {
        const QString existing = sha256Of(archive, {}, &cancellation);
        // Zip entries carry access times, so the same bundle zipped twice may differ in
        // bytes: what decides is whether the app inside is the same.
        if (existing == digest || archiveHolds(archive, bundle, bundleName)) {
            keepExisting = true;  // the published digest stays valid
            digest = existing;
        } else if (!options.force) {
            throw StateFailure(
                QStringLiteral("version %1 is already published with other bytes (%2); use --force to replace it")
                    .arg(*version, archive));
        } else {
            // Never replaced in place: the manifest in use (and any cached copy of it)
            // keeps naming bytes that match its digest until the new manifest is in.
            published.notes << QStringLiteral(
                                   "%1 stays for clients that still hold the old manifest; "
                                   "remove it later with vantle-publish prune")
                                   .arg(archive);
            objectName = QStringLiteral("%1-%2-%3-%4.zip").arg(stem, *version, platform, digest.left(12));
            archive = folder + QLatin1Char('/') + objectName;
            if (QFileInfo::exists(archive)) {
                if (sha256Of(archive, {}, &cancellation) != digest)
                    throw StateFailure(QStringLiteral("%1 exists with other bytes; not replaced").arg(archive));
                keepExisting = true;
            }
        }
    }
    cancellation.check();
    if (!keepExisting &&
        std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(archive).constData()) != 0)
        throw StateFailure(QStringLiteral("cannot move the archive into %1").arg(archive));

    Json manifest = Json::object();
    manifest["id"] = id.toStdString();
    manifest["name"] = name.toStdString();
    manifest["latestVersion"] = version->toStdString();
    if (options.notes) manifest["releaseNotes"] = options.notes->toStdString();
    Json asset = Json::object();
    asset["url"] = objectUrl(baseUrl, id, objectName).toStdString();
    asset["sha256"] = digest.toStdString();
    if (signingKey) {
        const QByteArray signature = signingKey->sign(releaseSigningMessage(id, platform, *version, digest));
        asset["signature"] = signature.toBase64().toStdString();
    }
    manifest["platforms"][platform.toStdString()] = asset;
    writeAtomically(manifestPath, QByteArray::fromStdString(manifest.dump(2) + "\n"));
    published.archivePath = archive;
    published.url = QString::fromStdString(asset["url"].get<std::string>());
    published.sha256 = digest;
    published.manifestPath = manifestPath;
    return published;
}

QStringList verify(const VerifyOptions& options) {
    const QString id = defaulted(options.id, config::appId);
    const QString platform = defaulted(options.platform, config::platformKey);
    const QString baseUrl = defaulted(options.baseUrl, config::manifestBaseUrl);
    const QString manifestPath = manifestPathOf(options.bucket, id, platform);
    std::optional<AppManifest> manifest;
    try {
        manifest = readManifest(manifestPath);
    } catch (const Failure& failure) {
        return {QStringLiteral("the installer cannot read %1: %2").arg(manifestPath, failure.text())};
    }
    if (!manifest) return {QStringLiteral("no manifest at %1").arg(manifestPath)};
    QStringList problems;
    if (manifest->id != id) problems << QStringLiteral("the manifest's id is \"%1\", not \"%2\"").arg(manifest->id, id);
    const std::optional<PlatformAsset> asset = manifest->assetFor(platform);
    if (!asset) return problems << QStringLiteral("the manifest has no \"%1\" asset").arg(platform);

    const QString object = objectPathOf(asset->url, baseUrl);
    const QString archive = options.bucket + QLatin1Char('/') + object;
    if (object.isEmpty() || !QFileInfo(archive).isFile())
        return problems << QStringLiteral("the archive %1 named by the manifest is not in the bucket").arg(asset->url);
    const QString actual = sha256Of(archive, {});
    if (!asset->sha256)
        problems << QStringLiteral("the manifest gives no sha256: the installer would not verify the download");
    else if (asset->sha256->toLower() != actual)
        problems << QStringLiteral("sha256 mismatch: manifest %1, archive %2").arg(*asset->sha256, actual);
    if (!options.publicKeys.isEmpty()) {
        try {
            verifyReleaseSignature(manifest->id, platform, manifest->latestVersion, *asset, options.publicKeys);
        } catch (const StateFailure& failure) {
            problems << QStringLiteral("signature: %1").arg(failure.message());
        }
    }

    // From here on, the installer's own steps on the archive.
    QTemporaryDir unpacked;
    if (const QString failure = unpack(archive, unpacked.path()); !failure.isEmpty())
        return problems << QStringLiteral("the installer cannot extract the archive: %1").arg(failure.trimmed());
    const std::optional<QString> found = findAppBundle(unpacked.path());
    if (!found) return problems << QStringLiteral("the installer finds no app bundle in the archive");
    const QString inArchive = QDir(unpacked.path()).relativeFilePath(*found);
    if (QFileInfo(*found).isSymLink())
        return problems << QStringLiteral("the bundle %1 is a link to %2, which users do not have")
                               .arg(inArchive, QFileInfo(*found).symLinkTarget());
    for (const QString& entry : relativeEntries(unpacked.path()))
        if (entry != inArchive && !entry.startsWith(inArchive + QLatin1Char('/')) &&
            !inArchive.startsWith(entry + QLatin1Char('/')))
            problems << QStringLiteral("an entry outside the bundle: %1").arg(entry);
    for (const QString& problem : bundleProblems(*found)) problems << QStringLiteral("the bundle has %1").arg(problem);
    const std::optional<QString> version = readInstalledVersion(*found);
    if (version != manifest->latestVersion)
        problems << QStringLiteral("the bundle's version %1 differs from latestVersion %2")
                        .arg(version.value_or(QStringLiteral("(unreadable)")), manifest->latestVersion);
    return problems;
}

QStringList prune(const VerifyOptions& options) {
    if (const QStringList problems = verify(options); !problems.isEmpty())
        throw StateFailure(QStringLiteral("the release is not sound (%1); nothing pruned").arg(problems.first()));
    const QString id = defaulted(options.id, config::appId);
    const QString platform = defaulted(options.platform, config::platformKey);
    const AppManifest manifest = *readManifest(manifestPathOf(options.bucket, id, platform));
    const QString named =
        objectPathOf(manifest.assetFor(platform)->url, defaulted(options.baseUrl, config::manifestBaseUrl));
    // This platform's archives: <stem>-<version>-<platform>.zip, or with a digest prefix.
    const QRegularExpression ours(
        QStringLiteral("-%1(-[0-9a-f]{12})?\\.zip$").arg(QRegularExpression::escape(platform)));
    QStringList removed;
    const QString folder = options.bucket + QLatin1Char('/') + id;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        if (!ours.match(name).hasMatch() || id + QLatin1Char('/') + name == named) continue;
        if (!QFile::remove(folder + QLatin1Char('/') + name))
            throw StateFailure(QStringLiteral("cannot remove %1").arg(folder + QLatin1Char('/') + name));
        removed << folder + QLatin1Char('/') + name;
    }
    return removed;
}

}  // namespace vantle::publish
