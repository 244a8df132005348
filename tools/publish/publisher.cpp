#include "publish/publisher.h"

#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>
#include <filesystem>

#include "build_config.h"
#include "installer/archive.h"
#include "installer/bundle.h"
#include "installer/manifest.h"
#include "installer/release_signature.h"
#include "publish/signing_key.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/sha256.h"

namespace vantle::publish {
namespace {

// The installer's own extraction, so what is checked is what users will get. Returns
// the failure's text, empty on success.
QString unpack(const QString& archive, const QString& destDir) {
    const Cancellation never;
    try {
        QCoro::waitFor(extractZip(archive, destDir, never));
        return {};
    } catch (const Failure& failure) {
        return failure.text();
    }
}

QString sha256Of(const QString& path, const ProgressFn& progress) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateFailure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    Sha256 digest;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    const qint64 size = file.size();
    qint64 done = 0;
    for (;;) {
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

// Object names must not climb out of the bucket or smuggle separators in.
void requirePlainName(const QString& what, const QString& value) {
    if (value.isEmpty() || value.contains(QLatin1Char('/')) || value == QStringLiteral(".") || value == QStringLiteral(".."))
        throw StateFailure(QStringLiteral("%1 must be a plain name, got \"%2\"").arg(what, value));
}

void writeAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw StateFailure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

bool sameFileBytes(const QString& a, const QString& b) {
    QFile first(a), second(b);
    if (first.size() != second.size() || !first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
        return false;
    while (!first.atEnd())
        if (first.read(1 << 20) != second.read(1 << 20)) return false;
    return true;
}

// Same entries, kinds, permissions, link targets and file bytes; links are not followed.
bool sameTree(const QString& a, const QString& b) {
    const auto entries = [](const QString& root) {
        QStringList relative;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) relative << QDir(root).relativeFilePath(it.next());
        relative.sort();
        return relative;
    };
    const QStringList names = entries(a);
    if (names != entries(b)) return false;
    for (const QString& name : names) {
        const QFileInfo x(a + QLatin1Char('/') + name), y(b + QLatin1Char('/') + name);
        if (x.isSymLink() != y.isSymLink() || x.isDir() != y.isDir()) return false;
        if (x.isSymLink()) {
            std::error_code e1, e2;
            if (std::filesystem::read_symlink(QFile::encodeName(x.filePath()).toStdString(), e1) !=
                    std::filesystem::read_symlink(QFile::encodeName(y.filePath()).toStdString(), e2) || e1 || e2)
                return false;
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

}  // namespace

Published publish(const PublishOptions& options, const ProgressFn& progress) {
    QString bundle = options.bundle;
    while (bundle.size() > 1 && bundle.endsWith(QLatin1Char('/'))) bundle.chop(1);
    const QFileInfo bundleInfo(bundle);
    if (!bundle.endsWith(QStringLiteral(".app")) || !bundleInfo.isDir())
        throw StateFailure(QStringLiteral("not an app bundle (a folder ending in .app): %1").arg(options.bundle));
    const QString bundleName = bundleInfo.fileName();
    const std::optional<QString> version = readInstalledVersion(bundle);
    if (!version)
        throw StateFailure(QStringLiteral(
            "the installer cannot read CFBundleShortVersionString from %1/Contents/Info.plist "
            "(missing key, empty value or binary property list); every run would download this release again")
                               .arg(bundle));
    const QString id = defaulted(options.id, config::appId);
    const QString platform = defaulted(options.platform, config::platformKey);
    const QString name = options.name.isEmpty() ? bundleName.chopped(4) : options.name;
    const QString baseUrl = defaulted(options.baseUrl, config::manifestBaseUrl);
    requirePlainName(QStringLiteral("--id"), id);
    requirePlainName(QStringLiteral("--platform"), platform);
    requirePlainName(QStringLiteral("the version"), *version);
    if (!QFileInfo(options.bucket).isDir()) throw StateFailure(QStringLiteral("no bucket folder at %1").arg(options.bucket));
    // Loaded before anything is written, so a bad key leaves the bucket untouched.
    std::optional<SigningKey> signingKey;
    if (options.signingKey) signingKey.emplace(*options.signingKey);

    const QString folder = options.bucket + QLatin1Char('/') + id;
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isWritable())
        throw StateFailure(QStringLiteral("cannot write into %1").arg(folder));
    const QString objectName = QStringLiteral("%1-%2-%3.zip").arg(bundleName.chopped(4), *version, platform);
    const QString archive = folder + QLatin1Char('/') + objectName;

    // The archive is made beside its final place and renamed in only when complete.
    QTemporaryDir staging(folder + QStringLiteral("/.publish-XXXXXX"));
    if (!staging.isValid()) throw StateFailure(QStringLiteral("cannot write into %1").arg(folder));
    const QString staged = staging.path() + QLatin1Char('/') + objectName;
    if (progress) progress(QStringLiteral("archiving"), -1);
    try {
        QCoro::waitFor(createZip(bundle, staged));
    } catch (const Failure& failure) {
        throw StateFailure(QStringLiteral("archiving failed: %1").arg(failure.text().trimmed()));
    }
    QString digest = sha256Of(staged, progress);

    bool keepExisting = false;
    if (QFileInfo::exists(archive) && !options.force) {
        const QString existing = sha256Of(archive, {});
        // Zip entries carry access times, so the same bundle zipped twice may differ in
        // bytes: what decides is whether the app inside is the same.
        if (existing != digest && !archiveHolds(archive, bundle, bundleName))
            throw StateFailure(QStringLiteral("version %1 is already published with other bytes (%2); use --force to replace it")
                                   .arg(*version, archive));
        keepExisting = true;  // the published digest stays valid
        digest = existing;
    }
    if (!keepExisting && std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(archive).constData()) != 0)
        throw StateFailure(QStringLiteral("cannot move the archive into %1").arg(archive));

    Json manifest = Json::object();
    manifest["id"] = id.toStdString();
    manifest["name"] = name.toStdString();
    manifest["latestVersion"] = version->toStdString();
    if (options.notes) manifest["releaseNotes"] = options.notes->toStdString();
    Json asset = Json::object();
    // Percent-encoded: a bundle name may hold blanks, quotes or brackets.
    asset["url"] = (baseUrl + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(id)) + QLatin1Char('/') +
                    QString::fromLatin1(QUrl::toPercentEncoding(objectName)))
                       .toStdString();
    asset["sha256"] = digest.toStdString();
    if (signingKey) {
        const QByteArray signature = signingKey->sign(releaseSigningMessage(id, platform, *version, digest));
        asset["signature"] = signature.toBase64().toStdString();
    }
    manifest["platforms"][platform.toStdString()] = asset;
    const QString manifestPath = manifestPathOf(options.bucket, id, platform);
    writeAtomically(manifestPath, QByteArray::fromStdString(manifest.dump(2) + "\n"));
    return Published{*version, archive, QString::fromStdString(asset["url"].get<std::string>()), digest, manifestPath};
}

QStringList verify(const VerifyOptions& options) {
    const QString id = defaulted(options.id, config::appId);
    const QString platform = defaulted(options.platform, config::platformKey);
    const QString baseUrl = defaulted(options.baseUrl, config::manifestBaseUrl);
    const QString manifestPath = manifestPathOf(options.bucket, id, platform);
    QFile file(manifestPath);
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("no manifest at %1").arg(manifestPath)};
    AppManifest manifest;
    try {
        manifest = parseManifest(file.readAll());
    } catch (const Failure& failure) {
        return {QStringLiteral("the installer cannot read %1: %2").arg(manifestPath, failure.text())};
    }
    const std::optional<PlatformAsset> asset = manifest.assetFor();
    if (!asset && platform == QLatin1String(config::platformKey))
        return {QStringLiteral("the manifest has no \"%1\" asset").arg(platform)};
    QStringList problems;
    // The archive's object path: the URL below the base URL, else its last two segments.
    const QString url = asset ? asset->url : QString();
    QString object;
    if (url.startsWith(baseUrl + QLatin1Char('/')))
        object = QUrl::fromPercentEncoding(url.mid(baseUrl.size() + 1).toLatin1());
    else
        object = QUrl(url).path().section(QLatin1Char('/'), -2);
    const QString archive = options.bucket + QLatin1Char('/') + object;
    if (object.isEmpty() || object.contains(QStringLiteral("..")) || !QFileInfo(archive).isFile())
        return {QStringLiteral("the archive %1 named by the manifest is not in the bucket").arg(url)};
    const QString actual = sha256Of(archive, {});
    if (!asset->sha256)
        problems << QStringLiteral("the manifest gives no sha256: the installer would not verify the download");
    else if (asset->sha256->toLower() != actual)
        problems << QStringLiteral("sha256 mismatch: manifest %1, archive %2").arg(*asset->sha256, actual);

    QTemporaryDir unpacked;
    if (const QString failure = unpack(archive, unpacked.path()); !failure.isEmpty()) {
        problems << QStringLiteral("the archive does not extract: %1").arg(failure.trimmed());
        return problems;
    }
    const QStringList top = QDir(unpacked.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (top.size() != 1 || !top.first().endsWith(QStringLiteral(".app")) ||
        !QFileInfo(unpacked.path() + QLatin1Char('/') + top.first()).isDir()) {
        problems << QStringLiteral("the archive must hold exactly one top-level .app folder, it holds: %1")
                        .arg(top.join(QStringLiteral(", ")));
        return problems;
    }
    if (!options.publicKeys.isEmpty()) {
        try {
            verifyReleaseSignature(manifest.id, platform, manifest.latestVersion, *asset, options.publicKeys);
        } catch (const StateFailure& failure) {
            problems << QStringLiteral("signature: %1").arg(failure.message());
        }
    }
    const std::optional<QString> version = readInstalledVersion(unpacked.path() + QLatin1Char('/') + top.first());
    if (version != manifest.latestVersion)
        problems << QStringLiteral("the bundle's version %1 differs from latestVersion %2")
                        .arg(version.value_or(QStringLiteral("(unreadable)")), manifest.latestVersion);
    return problems;
}

}  // namespace vantle::publish
