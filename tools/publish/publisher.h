// Release tooling: publishes an app bundle into a bucket folder as the installer reads
// it (a versioned zip archive and <id>/manifest.<platform>.json), and verifies one.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace vantle::publish {

struct PublishOptions {
    QString bundle;      // path to Foo.app
    QString bucket;      // bucket folder
    QString name;        // display name; default: the bundle's name without ".app"
    QString id;          // application id; default: the build's appId
    QString platform;    // platform key; default: the build's platformKey
    QString baseUrl;     // URL of the bucket folder; default: the build's manifest base URL
    std::optional<QString> notes;
    bool force = false;  // replace an archive of the same version with other bytes
    // Private key file that signs the release (see installer/release_signature.h).
    std::optional<QString> signingKey;
};

struct Published {
    QString version;
    QString archivePath;  // in the bucket folder
    QString url;
    QString sha256;
    QString manifestPath;
};

// Progress of long steps, for a terminal: what is being done and how far (0..1, or -1).
using ProgressFn = std::function<void(const QString& step, double fraction)>;

// Throws StateFailure with a one-line message; the bucket is left as it was on failure.
Published publish(const PublishOptions& options, const ProgressFn& progress = {});

struct VerifyOptions {
    QString bucket;
    QString id;
    QString platform;
    QString baseUrl;
    // When given, the release must carry a signature one of these keys (base64 of the
    // 32 raw bytes, as the installer's build setting) verifies.
    QStringList publicKeys;
};

// Problems found, one line each; empty when the release is sound.
QStringList verify(const VerifyOptions& options);

}  // namespace vantle::publish
