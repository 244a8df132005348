// An update by delta: the release's bundle built in a staging folder from the installed
// bundle's files and, for what is not there, the archive's own entries fetched by range,
// each one checked. Nothing is trusted that the release did not vouch for: the file index
// must have the digest the manifest gives (signed, in builds with release keys), every
// fetched or copied file must have the index's SHA-256, and the finished tree must be
// exactly the index's — or the run takes the whole archive instead.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "delta/delta_plan.h"
#include "release/file_index.h"
#include "release/patch_list.h"
#include "transfer/downloader.h"

namespace vantle {

class Cancellation;
class HttpSession;
class StagingDir;

// The release's patches (release/patch_list.h), when it has them and the build may follow them.
struct PatchSource {
    QString listUrl;
    QString listSha256;
    std::optional<std::int64_t> listSize;  // signed, in builds with keys
    QString patchesUrl;
};

struct DeltaSource {
    QString archiveUrl;
    QString archiveSha256;
    std::int64_t archiveSize = 0;
    QString indexUrl;
    QString indexSha256;
    std::optional<std::int64_t> indexSize;  // the index's length, when the release gives it
    QString installedBundle;
    std::optional<PatchSource> patches;
};

// A file index checked against the source, and its text as it came.
struct FetchedIndex {
    FileIndex index;
    QByteArray text;
};

// The most a file index may be, whatever a release says of its length.
inline constexpr qint64 kMaxFileIndexBytes = 64 << 20;

// What a delta will do, known before anything is written.
struct PreparedDelta {
    FileIndex index;
    QByteArray indexText;              // as fetched, to be kept for later checks of the installed tree
    QString bundleName;                // the index's one top folder
    std::optional<PatchList> patches;  // as fetched and checked; absent: none to use
    DeltaPlan plan;
};

// Fetches the index (at most its given length, and at most 64 MiB), checks it against the
// source and plans (see
// delta_plan.h): reads only. Gives up when the ranges and the index together would be
// more than half the archive: above that, one plain download (which also resumes across
// runs) costs about as much.
// Throws DeltaFallback (delta_fallback.h) with the reason the whole archive must be taken;
// CancelledFailure; any other Failure of the transfer, after which the whole archive is
// the way too.
QCoro::Task<PreparedDelta> prepareDelta(const DeltaSource& source, HttpSession& session,
                                        const Cancellation& cancellation);
// Its two steps: the index fetched and checked (its digest, its form, its archive),
QCoro::Task<FetchedIndex> fetchFileIndex(const DeltaSource& source, HttpSession& session,
                                         const Cancellation& cancellation);
// ...the same checks of an index text already in hand (a copy kept from an earlier run),
FileIndex checkedFileIndex(const DeltaSource& source, const QByteArray& text);
// ...and the plan made from it.
// With a session, the release's patch list is fetched for it first (see fetchPatchList).
QCoro::Task<PreparedDelta> planFromIndex(const DeltaSource& source, FetchedIndex fetched,
                                         const Cancellation& cancellation, HttpSession* session = nullptr);

// Fetches the patch list (at most its given length, and at most 64 MiB) and checks its
// digest and its archive. Throws PatchUnusable (patch_apply.h) saying why it cannot be used;
// CancelledFailure.
QCoro::Task<PatchList> fetchPatchList(const DeltaSource& source, HttpSession& session,
                                      const Cancellation& cancellation);

// Fetches the planned ranges — the first alone, so a server that ignores Range costs one
// request — four at a time while the installed files are cloned (where the file system
// can) or copied on other threads, and builds the bundle in the staging folder (empty, the
// run's own, in the install root, under the root's lock), every write through the folder's
// descriptor, never through a path another user could swap: folders and files with
// the extraction's modes (set-id, sticky and shared write bits dropped; folders owner
// rwx), then links. Patched files first: their patches fetched from the patches object
// and applied on the pool; a file whose patch cannot be fetched, does not apply or does not
// give the index's SHA-256 is fetched from the archive with the others instead. Gives the staged bundle's path once its
// tree equals the index. onBytes is told the ranges' bytes so far against their total. Throws as prepareDelta, and
// FileSystemFailure; what was staged is left for the caller's folder to take. What the staging did, when counts is
// given: the files rebuilt from patches, and the bytes of the ranges asked for (patches that could not be used fetched
// from the archive).
struct StagedDeltaCounts {
    std::size_t patched = 0;
    std::int64_t rangeBytes = 0;
};
QCoro::Task<QString> stageByDelta(const DeltaSource& source, const PreparedDelta& prepared, const StagingDir& staging,
                                  const DownloadProgressCallback& onBytes, HttpSession& session,
                                  const Cancellation& cancellation, StagedDeltaCounts* counts = nullptr);

}  // namespace vantle
