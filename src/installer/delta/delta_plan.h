// Planning an update by delta: which of the release's files the installed bundle already
// holds, found by their content, and which byte ranges of the archive bring the rest.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/delta_fallback.h"
#include "release/file_index.h"
#include "release/patch_list.h"
#include "transfer/byte_ranges.h"

namespace vantle {

class Cancellation;

// What the staged tree's writer does for one file of the index: a new kind of action is a
// new case of this, not a new pair of loops.
struct FileAction {
    enum class Kind {
        reuse,  // cloned or copied from an installed file with exactly its bytes
        fetch,  // unpacked from its own bytes in the archive, fetched by range
        patch,  // rebuilt from an installed file (its base) and a patch, fetched by range
    };
    Kind kind = Kind::fetch;
    std::size_t entry = 0;  // the index position of the file
    QString source;         // reuse: the installed file; patch: the installed base
    // fetch: the bytes of the archive it needs; patch: the patch's, in the patches object
    std::int64_t offset = 0;
    std::int64_t length = 0;
    QString patchSha256 = {};   // patch: the patch's own digest
    std::int64_t baseSize = 0;  // patch: the base's length

    // Whether it needs bytes from the network.
    bool fetches() const { return kind != Kind::reuse; }
};

struct DeltaPlan {
    // One per non-empty file of the index, in its order (empty files are written as they are).
    std::vector<FileAction> actions;
    // What the actions that fetch ask for, of the archive and of the patches object; each
    // range's entries are positions in actions.
    std::vector<ByteRange> ranges;
    std::vector<ByteRange> patchRanges;
    std::int64_t rangeBytes = 0;  // both kinds' lengths, merged gaps included
    std::int64_t patchBytes = 0;  // of them, the patches'

    std::size_t count(FileAction::Kind kind) const;
};

// The name of the one bundle folder every entry lies in. Throws DeltaFallback naming
// the first entry a delta cannot write as the archive's extraction would: a path that is
// absolute, empty, climbs ("..") or is outside that folder, inline or sequestered macOS
// metadata (the extraction's own road handles those), a path given twice, or an entry
// under a link or a file.
QString deltaBundleName(const FileIndex& index);

// The bytes the actions at positions need, as single ranges in offset order (the one
// merge rule, mergeNeighbours): a neighbour whose data starts at most maxGap bytes after
// the range's end joins it while the range stays within maxLength (an action needing more
// than that has a range of its own). Each range's entries are positions in actions.
std::vector<ByteRange> mergeRanges(const std::vector<FileAction>& actions, std::vector<std::size_t> positions,
                                   std::int64_t maxGap, std::int64_t maxLength);

// Hashes the installed bundle's regular files that have the length of some file of the
// index or of some patch's base (links are never followed; an unreadable file is not
// used), on a few threads, and plans: a file of the index whose content is installed is
// taken from there (from its own path when that holds it, so a renamed or moved file is
// reused too); else, when patches lists one whose base content is installed anywhere in
// the bundle, it is rebuilt from that (the shortest such patch); every other non-empty
// file is fetched. Ranges merged as mergeRanges does, the archive's and the patches' apart.
QCoro::Task<DeltaPlan> planDelta(const FileIndex& index, QString installedBundle, const Cancellation& cancellation,
                                 const PatchList* patches = nullptr);

// The patch actions at positions turned into fetches of the files' own bytes (their patch
// could not be used); gives the archive's ranges that bring them, counted in rangeBytes.
std::vector<ByteRange> fetchInsteadOfPatch(DeltaPlan& plan, const FileIndex& index,
                                           const std::vector<std::size_t>& positions);

// The gap up to which neighbouring ranges are merged, and the longest merged range.
inline constexpr std::int64_t kDeltaMergeGap = 64 * 1024;
inline constexpr std::int64_t kDeltaMaxRange = 8 * 1024 * 1024;

}  // namespace vantle
