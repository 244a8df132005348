// Streams a release archive to a file while hashing it in the same pass, and refuses
// it when the digest differs from the expected one. Never holds the archive in memory.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "shared/release_target.h"

namespace vantle {

class Cancellation;

struct DownloadProgress {
    std::int64_t received = 0;
    // The body length the server declared, absent when it declared none.
    std::optional<std::int64_t> total;
};

using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

// GET url into destPath (its folder must exist; a file or link there is replaced by a
// new DownloadFile, see download_files.h, but only once the status is 200). onProgress runs between chunks: once per
// MiB received and once when a declared length is reached.
// Throws HttpFailure "다운로드 실패 <status>" before any file is opened, the transport's
// NetworkFailure, FileSystemFailure, what onProgress threw, CancelledFailure, or
// StateFailure "sha256 불일치 expected=… actual=…" (then the complete file is left for
// the caller). On every way out the file is closed first and the client last; the file
// is never deleted here.
QCoro::Task<> downloadZip(QString url, QString destPath, std::optional<QString> expectedSha256,
                          DownloadProgressCallback onProgress, const NetworkSettings& network,
                          const Cancellation& cancellation);

}  // namespace vantle
