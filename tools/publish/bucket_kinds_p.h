// The kinds of bucket openBucket chooses from.
#pragma once

#include <memory>

#include "publish/bucket.h"

namespace vantle::publish {

std::unique_ptr<Bucket> openFolderBucket(const QString& folder);
std::unique_ptr<Bucket> openS3Bucket(const QString& where, const BucketOptions& options);

}  // namespace vantle::publish
