/*
 * Creates, loads and uses Ed25519 private keys for signing releases and timestamps. A new key is
 * written with a first line naming its use; loading reads that line back and refuses a key meant
 * for the other purpose. Before a key is created, its folder is compared with release buckets,
 * because what lies in a bucket is served. Signing an asset builds several message forms from one
 * release and signs each with the same loaded key. OpenSSL objects sit in owning pointers, so a
 * throw at any step releases them.
 */
#include "publish/signing_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <memory>

#include "publish/refusal.h"
#include "release/release_signature.h"
#include "shared/failures.h"
#include "shared/file_io.h"

namespace vantle::publish {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

QString publicKeyText(EVP_PKEY* key) {
    unsigned char raw[32];
    // Goes in as the buffer's capacity and comes back as the key's length. The 32 raw bytes become
    // 44 characters of base64.
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw)
        throw StateFailure(QStringLiteral("cannot read the public half of the key"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(size)).toBase64());
}

// A folder laid out as a bucket: it holds "<id>/manifest.<platform>.json", or is such an
// <id> folder itself (then its parent is the bucket).
std::optional<QString> bucketHolding(const QString& folder) {
    const QDir dir(folder);
    const QStringList manifests{QStringLiteral("manifest.*.json")};
    if (!dir.entryList(manifests, QDir::Files).isEmpty()) return QFileInfo(folder).path();
    for (const QString& child : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (!QDir(dir.filePath(child)).entryList(manifests, QDir::Files).isEmpty()) return folder;
    return std::nullopt;
}

// The path with every link resolved, for a file or folder that may not exist yet.
QString resolvedPath(const QString& path) {
    QString existing = QFileInfo(path).absoluteFilePath(), rest;
    // Climbs to the nearest existing ancestor and keeps the remainder. If just /srv/link exists,
    // "/srv/link/new/a.key" leaves "/new/a.key" in rest, which is put back behind the link's
    // target. The root is its own parent, which ends the climb.
    while (!QFileInfo::exists(existing) && QFileInfo(existing).path() != existing) {
        rest = QLatin1Char('/') + QFileInfo(existing).fileName() + rest;
        existing = QFileInfo(existing).path();
    }
    return QFileInfo(existing).canonicalFilePath() + rest;
}

}  // namespace

void requireOutsideBucket(const QString& path, const std::optional<QString>& bucketDir) {
    const QString resolved = resolvedPath(path);
    const auto refuse = [&path](const QString& bucket) {
        throw Refused(
            QStringLiteral("%1 is inside the release bucket %2, which is served as it is: keep signing keys elsewhere")
                .arg(path, bucket));
    };
    if (bucketDir) {
        const QString bucket = resolvedPath(*bucketDir);
        // The added slash keeps a sibling apart: /srv/bucket2 is not inside /srv/bucket, though it
        // begins with the same text.
        if (resolved == bucket || resolved.startsWith(bucket + QLatin1Char('/'))) refuse(*bucketDir);
    }
    // Also finds a bucket that was not named, by testing the path and each folder above it for the
    // bucket layout. Parts that do not exist yet are passed over.
    for (QString folder = resolved; !folder.isEmpty(); folder = QFileInfo(folder).path()) {
        if (QFileInfo(folder).isDir())
            if (const std::optional<QString> bucket = bucketHolding(folder)) refuse(*bucket);
        if (QFileInfo(folder).path() == folder) break;
    }
}

struct SigningKey::Key {
    Pkey pkey{nullptr, &EVP_PKEY_free};
};

NewKey generateSigningKey(const QString& dir, KeyUse use) {
    requireOutsideBucket(dir);
    if (!QFileInfo(dir).isDir()) {
        if (!QDir().mkpath(dir)) throw StateFailure(QStringLiteral("cannot create %1").arg(dir));
        // Applies to a folder created just now; one that was already there keeps its mode.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString path = dir + (use == KeyUse::timestamp ? QStringLiteral("/timestamp-signing.key")
                                                         : QStringLiteral("/release-signing.key"));
    const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key) throw StateFailure(QStringLiteral("cannot generate an Ed25519 key"));
    const Bio pem(BIO_new(BIO_s_mem()), &BIO_free);
    // The null cipher and passphrase leave the PEM unencrypted, so the file's mode is what
    // protects the key.
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw StateFailure(QStringLiteral("cannot encode the key"));
    char* data = nullptr;
    // data points into the BIO's own memory and is valid while pem lives; the text below takes a
    // copy.
    const long size = BIO_get_mem_data(pem.get(), &data);
    // The key's use, above it where the PEM reader skips it.
    const QByteArray text = (use == KeyUse::timestamp ? QByteArrayLiteral("vantle-key-use: timestamp\n")
                                                      : QByteArrayLiteral("vantle-key-use: release\n")) +
                            QByteArray(data, int(size));
    // Created exclusively with its final mode: never replaces a key, never readable by others.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) throw Refused(QStringLiteral("%1 already exists; a key is never overwritten").arg(path));
        throw StateFailure(QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    }
    // Success is reported once fsync has confirmed the write, as the public key returned is
    // useless if the private half is lost.
    const bool written = writeAll(fd, text.constData(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        // A partial file left here would make the next attempt fail as an existing key.
        QFile::remove(path);
        throw StateFailure(QStringLiteral("cannot write %1").arg(path));
    }
    return NewKey{path, publicKeyText(key.get())};
}

SigningKey::SigningKey(const QString& path, std::optional<KeyUse> expected) : key_(new Key) {
    // If a constructor throws, the destructor does not run, so this guard frees key_ on each
    // refusal below. It lets go at the end, when the destructor takes over.
    std::unique_ptr<Key> owned(key_);
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT)
        throw UsageFailure(QStringLiteral("no signing key at %1").arg(path));
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        throw StateFailure(
            QStringLiteral("cannot read the signing key %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    // Refuses if group or others have any permission bit: 0640 & 077 is 040, so it is refused and
    // shown as 0640, while 0600 and 0400 give 0.
    if (info.st_mode & 077)
        throw Refused(QStringLiteral("the signing key %1 is open to group or others (mode %2); chmod 600 it")
                          .arg(path)
                          .arg(info.st_mode & 0777, 4, 8, QLatin1Char('0')));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateFailure(QStringLiteral("cannot read the signing key %1").arg(path));
    const QByteArray bytes = file.readAll();
    const Bio pem(BIO_new_mem_buf(bytes.constData(), int(bytes.size())), &BIO_free);
    key_->pkey.reset(pem ? PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr) : nullptr);
    // Parsing accepts other key types as well, so the type is checked separately.
    if (!key_->pkey || EVP_PKEY_get_id(key_->pkey.get()) != EVP_PKEY_ED25519)
        throw Refused(QStringLiteral("%1 holds no Ed25519 private key").arg(path));
    // The label inside the file outranks the file name, so a renamed key keeps its use. A key
    // without a label is judged by the two default names, and under another name its use stays
    // unknown.
    if (bytes.startsWith("vantle-key-use: timestamp\n"))
        use_ = KeyUse::timestamp;
    else if (bytes.startsWith("vantle-key-use: release\n"))
        use_ = KeyUse::release;
    else if (QFileInfo(path).fileName() == QStringLiteral("timestamp-signing.key"))
        use_ = KeyUse::timestamp;
    else if (QFileInfo(path).fileName() == QStringLiteral("release-signing.key"))
        use_ = KeyUse::release;
    // An unknown use passes, as does a caller that states no expectation; just a known mismatch is
    // refused.
    if (expected && use_ && *use_ != *expected)
        throw Refused(*expected == KeyUse::release
                          ? QStringLiteral("%1 is a timestamp key: releases are signed with the release key "
                                           "(keygen without --timestamp)")
                                .arg(path)
                          : QStringLiteral("%1 is a release key: timestamps are signed with the timestamp key "
                                           "(keygen --timestamp), so the release key can stay offline")
                                .arg(path));
    owned.release();
}

SigningKey::~SigningKey() { delete key_; }

QString SigningKey::publicKey() const { return publicKeyText(key_->pkey.get()); }

QByteArray SigningKey::sign(const QByteArray& message) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    QByteArray signature(64, Qt::Uninitialized);
    size_t size = size_t(signature.size());
    // Ed25519 hashes the message itself, so no digest is named and the whole message goes in one
    // call. Its signature is 64 bytes; another length is treated as failure.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) != 1 ||
        size != 64)
        throw StateFailure(QStringLiteral("cannot sign the release"));
    return signature;
}

void signAsset(const SigningKey& key, const AppManifest& manifest, const QString& platform, PlatformAsset& asset) {
    // Checked before the first assignment, so an asset lacking what is needed is left unchanged.
    const std::optional<SignedRelease> release = signedReleaseOf(manifest, platform, asset);
    if (!release) throw StateFailure(QStringLiteral("a release is signed only with its archive's sha256 and size"));
    const auto sign = [&key](const QByteArray& text) { return QString::fromLatin1(key.sign(text).toBase64()); };
    // One signature per message form, all over the same release. The third takes the index hash
    // and the later ones the asset itself, so its fields must be final before this call; changing
    // them afterwards can leave the signatures stale.
    asset.signature = sign(releaseSigningMessageV1(release->id, release->platform, release->version, release->sha256));
    asset.signatureV2 = sign(releaseSigningMessage(*release));
    asset.signatureV3 = sign(releaseSigningMessageV3(*release, asset.indexSha256));
    asset.signatureV4 = sign(releaseSigningMessageV4(*release, asset));
    asset.signatureV5 = sign(releaseSigningMessageV5(*release, asset));
    asset.signatureV6 = sign(releaseSigningMessageV6(*release, asset));
}

}  // namespace vantle::publish
