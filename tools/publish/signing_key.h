// Release signing keys for the publisher: Ed25519 private keys in PEM files that stay
// with the release engineer and never go into the bucket.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "release/manifest.h"

namespace vantle::publish {

// Makes a new key in dir (created 0700 when missing) as dir/release-signing.key (or
// dir/timestamp-signing.key for the timestamp job), mode 0600, and gives the file's path
// and its public key in the build setting's form (base64 of the 32 raw bytes). Refuses
// (Refused, refusal.h) to overwrite an existing key, and a dir inside a bucket
// (requireOutsideBucket).
struct NewKey {
    QString path;
    QString publicKey;
};
enum class KeyUse { release, timestamp };
NewKey generateSigningKey(const QString& dir, KeyUse use = KeyUse::release);

// Throws Refused "<path> is inside the release bucket <bucket>, which is served as it
// is: keep signing keys elsewhere" when path (a key file or the folder for one) lies
// inside bucketDir when given, or inside any folder laid out as a bucket (one holding
// "<id>/manifest.<platform>.json"). Links are resolved first.
void requireOutsideBucket(const QString& path, const std::optional<QString>& bucketDir = std::nullopt);

// A private key loaded from its file. Throws UsageFailure when there is none, StateFailure
// when the file cannot be read; Refused (refusal.h) when it is readable or writable by
// group or others, holds no Ed25519 private key, or is a key of the other use than expected. A key's use is
// the "vantle-key-use: release|timestamp" line keygen writes above the key, else its file
// name (release-signing.key, timestamp-signing.key); a key with neither may serve either.
class SigningKey {
public:
    explicit SigningKey(const QString& path, std::optional<KeyUse> expected = std::nullopt);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    QString publicKey() const;  // base64 of the 32 raw bytes
    std::optional<KeyUse> use() const { return use_; }
    QByteArray sign(const QByteArray& message) const;

private:
    struct Key;
    Key* key_;
    std::optional<KeyUse> use_;
};

// Signs every text the manifest carries for its asset of one platform (release_signature.h):
// "signature" (the first version, for older installers), "signatureV2", "signatureV3" and
// "signatureV4",
// over the manifest's values and the asset's; the asset needs its sha256 and size.
void signAsset(const SigningKey& key, const AppManifest& manifest, const QString& platform, PlatformAsset& asset);

}  // namespace vantle::publish
