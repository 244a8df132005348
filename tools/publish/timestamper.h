// The release timestamp job: signs, for every manifest of an app in a bucket, a short-lived
// statement that it is current (see the installer's release_timestamp.h). Meant to run
// often (daily) with its own online key; the release key stays offline.
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <vector>

#include "bucket.h"

namespace vantle::publish {

struct TimestampOptions {
    QString bucket;
    QString id;
    QString keyPath;  // the timestamp key (keygen --timestamp); kept out of the bucket
    // When the timestamps expire: this time, else `days` from now.
    std::optional<std::chrono::sys_seconds> expires;
    int days = 7;
    BucketOptions bucketOptions;
};

struct WrittenTimestamp {
    QString key;       // "<id>/manifest.<platform>.timestamp"
    QString platform;  // as the manifest's file is named
    std::uint64_t counter = 0;
    std::chrono::sys_seconds expires;
};

// Writes "<id>/manifest.<platform>.timestamp" beside each "<id>/manifest.<platform>.json",
// naming the manifest's SHA-256, with a counter one above the timestamp it replaces (1 for
// the first). Each write is conditional on the timestamp read, so two jobs at once cannot
// both write the same counter. Throws StateFailure for a key that cannot be loaded or lies
// in the bucket, a bucket without manifests, a timestamp written meanwhile by another job.
std::vector<WrittenTimestamp> writeTimestamps(const TimestampOptions& options);

}  // namespace vantle::publish
