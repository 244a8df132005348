// Whether an installed bundle of the current release is still that release: its tree
// against the release's file index, by a walk that reads no contents. The index comes
// from a copy kept beside the install record when that has the release's digest, else
// it is fetched (and kept).
#pragma once

#include <QCoroTask>
#include <QString>
#include <vector>

#include "delta/delta_update.h"
#include "shared/release_target.h"
#include "stage/tree_check.h"

namespace vantle {

class Cancellation;
class HttpSession;

struct InstalledTreeCheck {
    FetchedIndex index;
    QString bundleName;  // the index's one top folder
    bool indexFetched = false;
    // Empty when the bundle is the release's; on macOS a bundle whose code signature
    // fails its check differs too ("코드 서명").
    std::vector<TreeDifference> differences;
};

// source.installedBundle is the bundle checked. Folders may carry the root's group bits
// where the root is shared. Throws DeltaFallback when the index cannot be used (as a
// delta would), CancelledFailure, and any Failure of its transfer.
QCoro::Task<InstalledTreeCheck> checkInstalledTree(const DeltaSource& source, const ReleaseTarget& target,
                                                   HttpSession& session, const Cancellation& cancellation);

}  // namespace vantle
