// What this installer brings up to date and from where: the one value the build settings
// reach the code as. Each program's entry point makes it from its build's constants and
// passes it down; nothing below reads build settings, and tests make values of their own.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>

namespace vantle {

// Which HTTP a request speaks: HTTP/1.1 only, or HTTP/2 offered over TLS and taken when
// the server agrees (HTTP/1.1 otherwise).
enum class HttpVersion { http1, http2WhenOffered };

// How every HTTP request of a run connects.
struct NetworkSettings {
    // PEM file trusted besides the system store; empty in shipping builds.
    QString extraCaFile;
    // A connection not set up in this time, or a transfer that receives nothing for this
    // long, fails instead of leaving the user waiting.
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds stallTimeout{60};
    // A transfer that receives, on average over the last grace period, fewer bytes a
    // second than this fails as a passing network failure (tried once more, as a stall
    // is). 4 KiB/s (32 kbit/s) is below the slowest mobile data still in use,
    // so every real link finishes; a trickle (a few bytes a second, enough to beat the
    // stall limit) no longer holds the run for as long as the window stays open.
    std::int64_t minimumAverageRate = 4096;
    std::chrono::seconds rateGrace{60};
    QString userAgent;
    HttpVersion httpVersion = HttpVersion::http2WhenOffered;
    // The archive's download is tried this many times when it fails for a passing reason,
    // pausing first this long and twice as long each time after (1, 2, 4 and 8 s: a
    // dropped Wi-Fi or a restarted router is usually back within that, and the user sees
    // the failure after about a quarter of a minute at most, not never).
    int downloadTries = 5;
    std::chrono::milliseconds firstRetryPause{1000};
};

struct ReleaseTarget {
    // The one application this installer brings up to date.
    QString appId;
    // Its key among the manifest's platforms.
    QString platformKey;
    // HTTPS base of the release bucket, without a trailing "/".
    QString manifestBaseUrl;
    // The folder that holds the application's bundle.
    QString installRoot;
    // Ed25519 public keys (base64 of 32 bytes) that sign releases; empty: releases are
    // not signature-checked.
    QStringList releasePublicKeys;
    // Ed25519 public keys of the online timestamp job (release_timestamp.h); empty: no
    // timestamp is asked for.
    QStringList timestampPublicKeys;
    // Apple Team ID whose Developer ID signature a new bundle must carry (macOS); empty:
    // the new bundle must satisfy the installed one's designated requirement instead.
    QString signerTeamId;
    NetworkSettings network;
};

}  // namespace vantle
