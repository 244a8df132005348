#include "delta/installed_tree.h"

#include <QFile>
#include <algorithm>

#include "delta/delta_fallback.h"
#include "delta/delta_plan.h"
#include "release/bundle.h"
#include "root/install_root.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/runtime_paths.h"
#include "shared/sha256.h"
#include "shared/worker_pool.h"
#include "state/app_state.h"

namespace vantle {
namespace {

// The kept copy, when it is the one the release names (else a fetch replaces it).
std::optional<FetchedIndex> keptIndex(const DeltaSource& source, const AppState& state) {
    try {
        // The index's own bound: a kept file longer than the release allows is not its index.
        std::optional<QByteArray> kept =
            state.fileIndex(std::min<qint64>(source.indexSize.value_or(kMaxFileIndexBytes), kMaxFileIndexBytes));
        if (!kept) return std::nullopt;
        QByteArray text = std::move(*kept);
        if (sha256Hex(text) != source.indexSha256.toLower()) return std::nullopt;
        FileIndex index = checkedFileIndex(source, text);
        return FetchedIndex{std::move(index), std::move(text)};
    } catch (const std::exception&) {
        return std::nullopt;  // no home, unreadable, or not this release's: fetched instead
    }
}

}  // namespace

QCoro::Task<InstalledTreeCheck> checkInstalledTree(const DeltaSource& source, const ReleaseTarget& target,
                                                   HttpSession& session, const Cancellation& cancellation) {
    InstalledTreeCheck check;
    // Reading, parsing and the walk run off the loop: the window keeps drawing.
    std::optional<FetchedIndex> kept;
    const AppState state(target);
    co_await runOnPool([&] { kept = keptIndex(source, state); }, cancellation);
    if (kept) {
        check.index = std::move(*kept);
    } else {
        check.index = co_await fetchFileIndex(source, session, cancellation);
        check.indexFetched = true;
        state.keepFileIndex(check.index.text);
    }
    const mode_t sharedBits = sharedFolderBits(target.installRoot);
    co_await runOnPool(
        [&] {
            check.bundleName = deltaBundleName(check.index.index);
            check.differences = compareTreeWithIndex(check.index.index, source.installedBundle, check.bundleName,
                                                     TreeComparison{sharedBits, nullptr, false});
        },
        cancellation);
    if (check.differences.empty()) {
        try {
            co_await requireIntactCodeSignature(source.installedBundle);
        } catch (const StateFailure&) {
            check.differences.push_back({check.bundleName, TreeDifference::Kind::codeSignature,
                                         treeDifferenceWords(TreeDifference::Kind::codeSignature)});
        }
    }
    co_return check;
}

}  // namespace vantle
