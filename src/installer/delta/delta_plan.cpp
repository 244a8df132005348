/*
 * Turns a file index into a plan: one action for each non-empty file, then the byte ranges those
 * actions need. Work narrows in steps: lengths choose which installed files are read, digests of
 * those decide between reuse, patch and fetch, and offsets decide which requests are joined. One
 * vector of candidates is filled by the walk, completed by the hashing and read by the matching,
 * so each step must end before the next begins. Actions point at index entries, and ranges at
 * actions, by position, so neither the index nor the actions may be reordered once a plan exists.
 */
#include "delta/delta_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "release/archive_entries.h"
#include "release/bundle.h"
#include "shared/sha256.h"
#include "shared/worker_pool.h"

namespace vantle {
namespace {

using Kind = FileIndexEntry::Kind;

// An installed file worth hashing: its path inside the bundle, and its digest once read.
struct Candidate {
    // Without the bundle's own name, so it compares directly with an entry path whose first part
    // is cut off.
    QString relative;
    // Stays empty when the file could not be opened or hashed; the matching then passes it over.
    std::optional<QString> sha256;
};

// Length is the cheap filter: a file whose size is not in sizes is never opened. The result
// carries no digests yet.
std::vector<Candidate> candidatesIn(const QString& bundle, const std::unordered_set<std::int64_t>& sizes) {
    namespace fs = std::filesystem;
    std::vector<Candidate> found;
    const fs::path top(QFile::encodeName(bundle).toStdString());
    std::error_code error;
    // Links are listed, never entered: only the bundle's own files count.
    fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, error);
    // An error ends the walk with what was found so far. That only costs savings: a bundle that
    // cannot be listed gives no candidates, and every non-empty file is fetched.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statError;
        // Looks at the link itself; following it would let a link to a regular file pass the next
        // test.
        const fs::file_status status = it->symlink_status(statError);
        if (statError || !fs::is_regular_file(status)) continue;
        const std::uintmax_t size = it->file_size(statError);
        if (statError || !sizes.contains(std::int64_t(size))) continue;
        const QString relative =
            QFile::decodeName(QByteArray::fromStdString(it->path().lexically_relative(top).generic_string()));
        found.push_back({relative, std::nullopt});
    }
    return found;
}

}  // namespace

QString deltaBundleName(const FileIndex& index) {
    QString bundle;
    QHash<QString, Kind> kinds;
    EntryNames names;  // as the extraction compares them
    for (const FileIndexEntry& entry : index.entries) {
        // Empty parts are kept, so "a//b" and "a/" both yield one and are refused below.
        const QStringList parts = entry.path.split(QLatin1Char('/'));
        const auto refuse = [&](const QString& why) {
            return DeltaFallback(
                DeltaFallbackReason::indexEntryUnusable,
                QStringLiteral("파일 목록에 부분 업데이트로 쓸 수 없는 항목이 있음 (%1): %2").arg(why, entry.path));
        };
        // Written at exactly the path the index names: no part the extraction would drop.
        if (!isSafeEntryPath(entry.path) || parts.contains(QString()) || parts.contains(QStringLiteral(".")))
            throw refuse(QStringLiteral("경로"));
        if (holdsMacMetadata(entry.path)) throw refuse(QStringLiteral("macOS 메타데이터"));
        if (bundle.isEmpty()) bundle = parts.first();
        // A path of one part is the bundle itself, so it has to be a folder.
        if (parts.first() != bundle || !isOutermostBundlePath(bundle) ||
            (parts.size() == 1 && entry.kind != Kind::folder))
            throw refuse(QStringLiteral("번들 밖"));
        if (!names.add(entry.path, entry.kind == Kind::folder) || kinds.contains(entry.path))
            throw refuse(QStringLiteral("두 번 나옴"));
        kinds.insert(entry.path, entry.kind);
    }
    // Written through nothing: no entry lies under a link or a file, listed before or after.
    for (const FileIndexEntry& entry : index.entries) {
        // Visits each proper prefix: for "A/b/c" it looks up "A" and "A/b". A parent the index
        // does not list is accepted; only one listed as something other than a folder is refused.
        for (qsizetype slash = entry.path.indexOf(QLatin1Char('/')); slash > 0;
             slash = entry.path.indexOf(QLatin1Char('/'), slash + 1)) {
            const auto above = kinds.constFind(entry.path.left(slash));
            if (above != kinds.constEnd() && *above != Kind::folder)
                throw DeltaFallback(
                    DeltaFallbackReason::indexEntryUnusable,
                    QStringLiteral("파일 목록에 부분 업데이트로 쓸 수 없는 항목이 있음 (링크나 파일 아래): %1")
                        .arg(entry.path));
        }
    }
    if (bundle.isEmpty()) throw DeltaFallback(DeltaFallbackReason::indexEmpty, QStringLiteral("파일 목록이 비어 있음"));
    return bundle;
}

std::size_t DeltaPlan::count(FileAction::Kind kind) const {
    return std::size_t(std::count_if(actions.begin(), actions.end(),
                                     [kind](const FileAction& action) { return action.kind == kind; }));
}

std::vector<ByteRange> mergeRanges(const std::vector<FileAction>& actions, std::vector<std::size_t> positions,
                                   std::int64_t maxGap, std::int64_t maxLength) {
    // All positions must be of one kind, since a fetch's offset counts in the archive and a
    // patch's in the patches object. The sort works on a copy, leaving the caller's order alone.
    std::sort(positions.begin(), positions.end(),
              [&](std::size_t a, std::size_t b) { return actions[a].offset < actions[b].offset; });
    std::vector<ByteRange> ranges;
    ranges.reserve(positions.size());
    for (const std::size_t i : positions) ranges.push_back({actions[i].offset, actions[i].length, {i}});
    return mergeNeighbours(ranges, maxGap, maxLength);
}

namespace {

// Each file of the index from an installed copy with its content, or fetched; by content,
// among several installed copies the one at the entry's own path first.
void mergeAll(DeltaPlan& plan) {
    std::vector<std::size_t> fetching, patching;
    for (std::size_t a = 0; a < plan.actions.size(); ++a) {
        if (plan.actions[a].kind == FileAction::Kind::fetch) fetching.push_back(a);
        if (plan.actions[a].kind == FileAction::Kind::patch) patching.push_back(a);
    }
    plan.ranges = mergeRanges(plan.actions, fetching, kDeltaMergeGap, kDeltaMaxRange);
    plan.patchRanges = mergeRanges(plan.actions, patching, kDeltaMergeGap, kDeltaMaxRange);
    plan.rangeBytes = plan.patchBytes = 0;
    for (const ByteRange& range : plan.patchRanges) plan.patchBytes += range.length;
    // Starts from the patches' sum, so the difference is the archive's share: 300 bytes of patch
    // ranges and 1000 of archive ranges give rangeBytes 1300 and patchBytes 300.
    plan.rangeBytes = plan.patchBytes;
    for (const ByteRange& range : plan.ranges) plan.rangeBytes += range.length;
}

DeltaPlan planFromCandidates(const FileIndex& index, const QString& installedBundle,
                             const std::vector<Candidate>& candidates, const PatchList* patches) {
    // Holds pointers into candidates, which must not change during the call; the plan itself
    // copies the paths it needs.
    QHash<QString, std::vector<const Candidate*>> byContent;
    for (const Candidate& candidate : candidates)
        if (candidate.sha256) byContent[*candidate.sha256].push_back(&candidate);
    // One path may have several patches, each from a different base.
    QMultiHash<QString, const PatchEntry*> patchesOf;
    if (patches)
        for (const PatchEntry& patch : patches->entries) patchesOf.insert(patch.path, &patch);

    DeltaPlan plan;
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const FileIndexEntry& entry = index.entries[i];
        // Positions in actions and in the index therefore differ: a folder, a file, an empty file
        // and a file give two actions, with entry 1 and 3.
        if (entry.kind != Kind::file || entry.size == 0) continue;
        const auto found = byContent.constFind(entry.sha256);
        if (found == byContent.constEnd()) {
            // A patch whose base is installed, wherever it lies: by content, not by path.
            const PatchEntry* best = nullptr;
            const Candidate* base = nullptr;
            for (auto it = patchesOf.constFind(entry.path); it != patchesOf.constEnd() && it.key() == entry.path;
                 ++it) {
                const auto held = byContent.constFind((*it)->baseSha256);
                // With patches of 100, 400 and 900 bytes where only the last two have their base
                // installed, the 400 one wins.
                if (held == byContent.constEnd() || (best && best->length <= (*it)->length)) continue;
                best = *it;
                base = held->front();
            }
            // A patch must be strictly shorter than the file's stored bytes; at equal length the
            // file is fetched, which needs no base. base is set whenever best is.
            if (best && best->length < entry.stored) {
                plan.actions.push_back({FileAction::Kind::patch, i, installedBundle + QLatin1Char('/') + base->relative,
                                        best->offset, best->length, best->sha256, best->baseSize});
                continue;
            }
            plan.actions.push_back({FileAction::Kind::fetch, i, QString(), entry.offset, entry.stored, {}, 0});
            continue;
        }
        // "A.app/Contents/x" becomes "Contents/x", the form candidates use.
        const QString relative = entry.path.section(QLatin1Char('/'), 1);
        const Candidate* source = found->front();
        for (const Candidate* candidate : *found)
            if (candidate->relative == relative) source = candidate;
        plan.actions.push_back({FileAction::Kind::reuse, i, installedBundle + QLatin1Char('/') + source->relative});
    }
    mergeAll(plan);
    return plan;
}

}  // namespace

std::vector<ByteRange> fetchInsteadOfPatch(DeltaPlan& plan, const FileIndex& index,
                                           const std::vector<std::size_t>& positions) {
    for (const std::size_t a : positions) {
        FileAction& action = plan.actions[a];
        const FileIndexEntry& entry = index.entries[action.entry];
        // The new value is built, reading action.entry, before it replaces the action. From here
        // on count() reports this file as a fetch.
        action = {FileAction::Kind::fetch, action.entry, QString(), entry.offset, entry.stored, {}, 0};
    }
    // Covers only the converted actions; plan.ranges is left as it was, so the caller must request
    // the returned ranges itself.
    std::vector<ByteRange> ranges = mergeRanges(plan.actions, positions, kDeltaMergeGap, kDeltaMaxRange);
    // Added on top: the patch ranges stay counted, so 1300 planned bytes and 500 more give 1800.
    for (const ByteRange& range : ranges) plan.rangeBytes += range.length;
    return ranges;
}

// index, cancellation and patches are references used across suspensions, so they must outlive the
// task; installedBundle is the task's own copy.
QCoro::Task<DeltaPlan> planDelta(const FileIndex& index, QString installedBundle, const Cancellation& cancellation,
                                 const PatchList* patches) {
    // Walks and hashing on the pool: the window keeps drawing.
    std::vector<Candidate> candidates;
    co_await runOnPool(
        [&] {
            std::unordered_set<std::int64_t> sizes;
            for (const FileIndexEntry& entry : index.entries)
                if (entry.kind == Kind::file && entry.size > 0) sizes.insert(entry.size);
            // A base may have a length no new file has; without this it would not be hashed and
            // its patch would never be chosen.
            if (patches)
                for (const PatchEntry& patch : patches->entries) sizes.insert(patch.baseSize);
            candidates = candidatesIn(installedBundle, sizes);
        },
        cancellation);

    co_await runParallel(
        candidates.size(),
        [&candidates, &installedBundle](std::size_t i) {
            // Each call writes only its own element and the vector no longer grows, so no lock is
            // needed.
            Candidate& candidate = candidates[i];
            const QByteArray path = QFile::encodeName(installedBundle + QLatin1Char('/') + candidate.relative);
            // A pipe or device put in a file's place is never waited on: only regular files count.
            const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;  // gone or unreadable: fetched instead
            struct stat status {};
            // Checked on the open descriptor, as the path may have changed since the walk. The
            // length is not compared again: the digest alone decides.
            if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) candidate.sha256 = sha256OfOpenFile(fd);
            ::close(fd);
        },
        cancellation);

    DeltaPlan plan;
    // Runs only after all hashing has ended, since it reads every candidate's digest.
    co_await runOnPool([&] { plan = planFromCandidates(index, installedBundle, candidates, patches); }, cancellation);
    co_return plan;
}

}  // namespace vantle
