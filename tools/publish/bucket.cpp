/*
 * Chooses the kind of bucket from the form of its name and hands over to that kind's own opener.
 */
#include "publish/bucket.h"

#include "publish/bucket_kinds_p.h"
#include "shared/failures.h"

namespace vantle::publish {

bool isS3Bucket(const QString& where) { return where.startsWith(QStringLiteral("s3://")); }

std::unique_ptr<Bucket> openBucket(const QString& where, const BucketOptions& options) {
    if (isS3Bucket(where)) return openS3Bucket(where, options);
    if (!options.endpoint.isEmpty() || !options.region.isEmpty())
        throw StateFailure(QStringLiteral("--endpoint and --region are for s3:// buckets; %1 is a folder").arg(where));
    return openFolderBucket(where);
}

}  // namespace vantle::publish
