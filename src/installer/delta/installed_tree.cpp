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

namespace vantle {
namespace {

// The kept copy, when it is the one the release names (else a fetch replaces it).
std::optional<FetchedIndex> keptIndex(const DeltaSource& source, const ReleaseTarget& target) {
    try {
        QFile file(resolveKeptIndexPath(target));
        // The index's own bound: a kept file longer than the release allows is not its index.
        if (!file.open(QIODevice::ReadOnly) ||
            file.size() > std::min<qint64>(source.indexSize.value_or(kMaxFileIndexBytes), kMaxFileIndexBytes))
            return std::nullopt;
        QByteArray text = file.readAll();
        if (sha256Hex(text) != source.indexSha256.toLower()) return std::nullopt;
        FileIndex index = checkedFileIndex(source, text);
        return FetchedIndex{std::move(index), std::move(text)};
    } catch (const std::exception&) {
        return std::nullopt;  // no home, unreadable, or not this release's: fetched instead
    }
}

}  // namespace

void keepFileIndex(const ReleaseTarget& target, const QByteArray& text) {
    try {
        replaceFile(resolveKeptIndexPath(target), text);
    } catch (const std::exception& error) {
        log(QStringLiteral("[repair] 파일 목록 사본 쓰기 실패 (무시)"), error);
    }
}

QCoro::Task<InstalledTreeCheck> checkInstalledTree(const DeltaSource& source, const ReleaseTarget& target,
                                                   HttpSession& session, const Cancellation& cancellation) {
    InstalledTreeCheck check;
    // Reading, parsing and the walk run off the loop: the window keeps drawing.
    std::optional<FetchedIndex> kept;
    co_await runOnPool([&] { kept = keptIndex(source, target); }, cancellation);
    if (kept) {
        check.index = std::move(*kept);
    } else {
        check.index = co_await fetchFileIndex(source, session, cancellation);
        check.indexFetched = true;
        keepFileIndex(target, check.index.text);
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
