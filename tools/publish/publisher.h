// Release tooling: publishes an app bundle into a bucket (see bucket.h) as the installer
// reads it (a versioned zip archive and <id>/manifest.<platform>.json), and verifies one
// with the installer's own modules. Whatever passes verify installs.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "publish/bucket.h"
#include "publish/bundle_rules.h"
#include "publish/refusal.h"

namespace vantle {
class Cancellation;
}

namespace vantle::publish {

struct PublishOptions {
    QString bundle;  // path to Foo.app (a link to one is followed)
    QString bucket;  // where the bucket is (see openBucket in bucket.h)
    BucketOptions bucketOptions = {};
    QString name;      // display name; default: the bundle's name without ".app"
    QString id;        // application id (the command line's default: the release target's)
    QString platform;  // platform key (likewise)
    QString baseUrl;   // URL the bucket is served under (likewise)
    std::optional<QString> notes;
    // Publish other bytes under a version already published (under a new object name,
    // so the old manifest stays valid until the new one replaces it); also allows a
    // downgrade.
    bool force = false;
    bool allowDowngrade = false;  // publish a lower version than the manifest's
    // Keep the bundle's extended attributes and resource forks (macOS; see zip_maker.h).
    bool keepMetadata = false;
    // Publish to this share of machines (0–99), the release it replaces kept for the rest
    // as "previous"; absent or 100: every machine.
    std::optional<int> rollout;
    // The channel published to ("beta": manifest.<platform>.beta.json); empty: the default.
    QString channel;
    // Private key file that signs the release (see release/release_signature.h).
    std::optional<QString> signingKey;
    // Public keys (base64) besides the signing key's own that the live release may be
    // signed with: the old key of a rotation.
    QStringList trustedKeys;
    // Binary patches of the release's files against the last this many published releases
    // (patch_maker.h); 0: none.
    int patchFrom = 3;
    // Stops the run (CancelledFailure) with the staging folder removed.
    const Cancellation* cancellation = nullptr;
};

struct Published {
    QString version;
    QString archivePath;  // where the archive is in the bucket
    QString url;
    QString sha256;
    QString manifestPath;
    // Side steps worth telling the operator (stale staging removed, an old archive kept).
    QStringList notes;
};

// Progress of long steps, for a terminal: what is being done and how far (0..1, or -1).
using ProgressFn = std::function<void(const QString& step, double fraction)>;

// Every command that signs first verifies what it carries over from the bucket: the live
// manifest's signed texts (and the previous release's own), with the signing key's public
// key or a trusted one. What does not verify is refused (Refused, refusal.h), naming the
// text and the object, before anything is written; so is a key of the wrong use.
//
// Throws StateFailure with a one-line message, or CancelledFailure; the bucket is left
// valid on every way out: the archive is created only where none is, the manifest changes
// last and only if it is still the one read at the start, and no object a manifest names
// is replaced. Uploads of earlier publishers that were killed are removed first.
Published publish(const PublishOptions& options, const ProgressFn& progress = {});

struct VerifyOptions {
    QString bucket;
    QString id;
    QString platform;
    QString baseUrl;
    // When given, the release must carry a signature one of these keys (base64 of the
    // 32 raw bytes, as the installer's build setting) verifies.
    QStringList publicKeys;
    BucketOptions bucketOptions = {};
    QString channel = {};  // empty: the default
};

// Every problem found, one line each; empty when the release is sound.
QStringList verify(const VerifyOptions& options);

struct RolloutOptions {
    QString bucket;
    QString id;
    QString platform;
    QString channel;  // empty: the default
    int percent = 100;
    // Required when the release is signed: the share is signed with the rest.
    std::optional<QString> signingKey;
    QStringList trustedKeys;  // as PublishOptions::trustedKeys
    BucketOptions bucketOptions = {};
};
// Widens or narrows a staged rollout without uploading anything: the manifest's share set
// (100: no share and no previous release), signed again when a key is given. Throws
// StateFailure for a release without a previous one to keep (below 100), a signed release
// without a key, a manifest changed meanwhile.
void setRollout(const RolloutOptions& options);

// "manifest.<platform>[.<channel>].json" under "<id>/"; throws StateFailure for a channel
// that is not [a-z0-9-]{1,32} or is "default".
QString manifestKeyFor(const QString& id, const QString& platform, const QString& channel);

// Removes this platform's archives that the manifest no longer names (left by --force);
// gives the removed paths.
QStringList prune(const VerifyOptions& options);

}  // namespace vantle::publish
