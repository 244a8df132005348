// The release timestamp job: signs, for every manifest of an app in a bucket, a short-lived
// statement that it is current (see the installer's release_timestamp.h). Meant to run
// often (daily) with its own online key; the release key stays offline. It trusts nothing
// in the bucket: it vouches only for manifests whose release signatures verify, never for
// one older than it vouched for before, and keeps its counter beside its key.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <vector>

#include "bucket.h"

namespace vantle::publish {

struct TimestampOptions {
    QString bucket;
    QString id;
    QString keyPath;  // the timestamp key (keygen --timestamp); kept out of the bucket
    // The release keys' public halves (base64): a manifest is vouched for only when its
    // signed texts verify with one of them.
    QStringList releasePublicKeys;
    // When the timestamps expire: this time, else `days` from now; either way ahead and at
    // most kTimestampLongestLife.
    std::optional<std::chrono::sys_seconds> expires;
    int days = 7;
    BucketOptions bucketOptions;
    // Every check and every timestamp signed, none written (nor the job's state).
    bool dryRun = false;
};

struct WrittenTimestamp {
    QString key;       // "<id>/manifest.<platform>.timestamp"
    QString platform;  // as the manifest's file is named
    std::uint64_t counter = 0;
    std::chrono::sys_seconds expires;
};

struct TimestampRun {
    std::vector<WrittenTimestamp> written;
    // One line for each manifest not vouched for (its release signatures do not verify, it
    // is older than one vouched for before, it cannot be read); its timestamp stays as it was.
    QStringList refused;
};

// The job's own memory, "<keyPath>.state" beside its key (0600): the last counter it signed
// and, per manifest object, the version it last vouched for. Counters come only from here
// and from timestamps its own key signed, so they only grow, and stay far below what
// installers read (19 digits).
//
// Writes "<id>/manifest.<platform>.timestamp" beside each "<id>/manifest.<platform>.json"
// it vouches for, naming the manifest's SHA-256, with the next counter. Each write is
// conditional on the timestamp read, so two jobs at once cannot both write one. Throws
// StateFailure for a key that cannot be loaded or lies in the bucket, no release keys, an
// expiry out of bounds, a bucket without manifests, a timestamp written meanwhile by
// another job; Refused (refusal.h) for a release key given as the timestamp key.
TimestampRun writeTimestamps(const TimestampOptions& options);

}  // namespace vantle::publish
