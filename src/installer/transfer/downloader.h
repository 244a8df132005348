// Streams a release archive to a file while hashing it in the same pass, and refuses it
// when the digest differs from the expected one. Never holds the archive in memory. A
// transfer that breaks off for a passing reason is resumed where it stopped, and a
// partial archive kept by an earlier run is resumed, never spliced with another object's
// bytes: a resumed request carries the validator its bytes were fetched under.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "transfer/download_progress.h"

namespace vantle {

class Cancellation;
class HttpSession;

struct ArchiveDownload {
    QString url;
    QString path;  // its folder must exist
    std::optional<QString> sha256;
    // The archive's length as the manifest gives it: a response declaring another length
    // is refused before its body, and no byte past it is taken.
    std::optional<std::int64_t> size;
    // Where the validator of a download resumable across runs is kept (see
    // download_files.h); empty: nothing is resumed from an earlier run.
    QString validatorFile;
    // Called at each response head with the archive's whole length and the bytes already
    // in the file, before any body byte is written; may throw to stop (the free-space check
    // when the manifest did not give the size).
    std::function<void(std::int64_t total, std::int64_t onDisk)> onLength;
};

// GET the archive into its path. A file already there is resumed when validatorFile holds
// the validator it was fetched under (Range from its end, If-Range with the validator);
// otherwise whatever is at the path is replaced by a new DownloadFile (see
// download_files.h), once the first response head has arrived. A 206 from the offset asked
// continues the file and the digest; a 200 starts both again from zero. The validator of
// each 200 is written to validatorFile. A transient failure (see isTransient) is tried
// again, up to the settings' tries, after pauses that double from the settings' first
// pause, resuming from the bytes on disk; onProgress is told before each pause.
// onProgress runs between chunks: once per MiB received, once when a declared length is
// reached, and once at a resumed response's head.
// Throws HttpFailure "다운로드 실패 <status>…" (from the first response head on), the
// transport's NetworkFailure, FileSystemFailure, what a callback threw, CancelledFailure,
// StateFailure "아카이브 크기가 manifest 와 다름 …" when a response declares another length
// than the given size or the body runs past or ends short of it, or StateFailure
// "sha256 불일치 expected=… actual=…" (then the complete file is left for the caller). On every way out the file is
// closed first and the client last; the file is never deleted here.
QCoro::Task<> downloadZip(ArchiveDownload archive, DownloadProgressCallback onProgress, HttpSession& session,
                          const Cancellation& cancellation);

}  // namespace vantle
