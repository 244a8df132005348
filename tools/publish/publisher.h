// Release tooling: publishes an app bundle into a bucket (see bucket.h) as the installer
// reads it (a versioned zip archive and <id>/manifest.<platform>.json), and verifies one
// with the installer's own modules. Whatever passes verify installs.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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
    // URL the bucket is served under; empty: the live manifest's, else (an S3 bucket only)
    // the release target's.
    QString baseUrl;
    std::optional<QString> notes;
    // Publish other bytes under a version already published (under a new object name,
    // so the old manifest stays valid until the new one replaces it); also allows a
    // downgrade.
    bool force = false;
    bool allowDowngrade = false;  // publish a lower version than the manifest's
    // Keep the bundle's extended attributes and resource forks (macOS; see zip_maker.h).
    bool keepMetadata = false;
    // Publish to this share of machines (0–100); the release it replaces is kept as
    // "previous" for the rest (and for a halt). Absent: a new version goes to every machine,
    // a republish of the live version keeps the live share.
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
    // The live manifest's archives are under another base URL and this publish moves them.
    bool moveBaseUrl = false;
    // The base URL a first release into an S3 bucket gets without one given (the release
    // target's); a folder's first release needs one given.
    QString fallbackBaseUrl;
    // Every check and the archive made (locally), nothing written to the bucket.
    bool dryRun = false;
    // Stops the run (CancelledFailure) with the staging folder removed.
    const Cancellation* cancellation = nullptr;
};

struct Published {
    QString version;
    QString channel;  // empty: the default
    std::optional<int> rolloutPercent;
    std::optional<QString> previousVersion;
    std::optional<QString> signedBy;  // the signing key's public key
    QString archivePath;              // where the archive is in the bucket
    QString url;
    QString sha256;
    std::int64_t size = 0;  // the archive's, in bytes
    QString manifestPath;
    // What was written (or, in a dry run, would be), in order.
    QStringList written;
    // Side steps worth telling the operator (stale staging removed, an old archive kept,
    // what a republish kept of the live release).
    QStringList notes;
};

// Progress of long steps, for a terminal: what is being done and how far (0..1, or -1).
using ProgressFn = std::function<void(const QString& step, double fraction)>;

// Every command that signs first verifies what it carries over from the bucket: the live
// manifest's signed texts (and the previous release's own), with the signing key's public
// key or a trusted one. What does not verify is refused (Refused, refusal.h), naming the
// text and the object, before anything is written; so is a key of the wrong use.
//
// Refused: a version that is not numeric components with an optional pre-release, one
// lower than the live one (unless a downgrade is allowed; never --force alone for a signed
// release), a base URL other than the live manifest's (unless moved), a bucket given one
// folder too deep, a folder bucket without a base URL to name.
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
    // Also fetch the archive through its URL (as installers will) and check its bytes.
    bool fetch = false;
    // With fetch: a CA file to trust besides the system's (a test server's).
    QString extraCaFile = {};
};

// What a manifest serves, as status and --json tell it.
struct ReleaseStatus {
    QString manifestKey;
    QString platform;
    QString channel;  // empty: the default
    QString version;
    std::optional<int> rolloutPercent;  // absent: every machine
    std::optional<int> haltedFrom;      // halted: the share it had
    std::optional<QString> previousVersion;
    bool isSigned = false;
    // The public key among those given that verifies its release signature.
    std::optional<QString> signedBy;
    QString url;
};

struct VerifyReport {
    ReleaseStatus release;
    // Whether a signature was checked at all (public keys were given).
    bool signatureChecked = false;
    QStringList problems;  // one line each; empty when the release is sound
};

VerifyReport verifyRelease(const VerifyOptions& options);
// verifyRelease's problems.
QStringList verify(const VerifyOptions& options);

// What every manifest of the app in the bucket serves, by platform and channel; the
// public keys say who signed each. Throws StateFailure for a manifest that cannot be read.
std::vector<ReleaseStatus> status(const VerifyOptions& options);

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
    bool dryRun = false;  // every check, nothing written
};

struct RolloutChange {
    ReleaseStatus before;
    ReleaseStatus after;
    QString manifestPath;
    QStringList written;  // what was written (a dry run: would be)
    QStringList removed;  // likewise removed
    QStringList notes;    // worth telling the operator
};

// Widens or narrows a staged rollout without uploading anything: the manifest's share set
// (100: every machine; the previous release stays named for a halt), signed again when a
// key is given. Refused: a share below 100 for a release without a previous one to keep,
// a signed release without a key, a halted release (resume it). BucketChanged: the
// manifest changed meanwhile.
RolloutChange setRollout(const RolloutOptions& options);

// Serves the previous release (as signed) to every machine that has not taken this one,
// at any share; machines that took it keep it. The share it had is kept in the manifest
// for resume, and its archive is marked so prune never removes it. Refused: no previous
// release, already halted, signed without a key.
RolloutChange halt(const RolloutOptions& options);
// Puts a halted release back at the share it had, or at percent when given; the halt's
// mark is removed. Refused: a release that is not halted.
struct ResumeOptions {
    RolloutOptions where;
    std::optional<int> percent;  // absent: the share it had when halted
};
RolloutChange resume(const ResumeOptions& options);

// "manifest.<platform>[.<channel>].json" under "<id>/"; throws StateFailure for a channel
// that is not [a-z0-9-]{1,32} or is "default".
QString manifestKeyFor(const QString& id, const QString& platform, const QString& channel);

// Removes this platform's archives (with their indexes and patches) that no manifest
// names, neither as its release nor as the previous one, and that no halt marks; gives
// the removed paths (a dry run: the ones it would remove, removing none).
QStringList prune(const VerifyOptions& options, bool dryRun = false);

}  // namespace vantle::publish
