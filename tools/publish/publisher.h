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
    // Private key file that signs the release (see installer/release_signature.h).
    std::optional<QString> signingKey;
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
};

// Every problem found, one line each; empty when the release is sound.
QStringList verify(const VerifyOptions& options);

// Removes this platform's archives that the manifest no longer names (left by --force);
// gives the removed paths.
QStringList prune(const VerifyOptions& options);

}  // namespace vantle::publish
