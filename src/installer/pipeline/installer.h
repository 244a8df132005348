// The install pipeline: brings the target application to the version the release
// manifest names and says which bundle to launch.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "delta/delta_fallback.h"
#include "pipeline/install_progress.h"
#include "pipeline/run_report.h"
#include "place/replaced_bundles.h"
#include "place/self_bundle.h"
#include "shared/release_target.h"

namespace vantle {

class Cancellation;

struct InstallResult {
    QString appPath;
    InstallRoad road = InstallRoad::fresh;
    // Whether the updater copy was made (a stray installer copy is removed only then).
    UpdaterSync updater = UpdaterSync::skipped;
    // On the fresh road with a bundle installed: why the delta road gave way (none when it
    // was not tried).
    DeltaFallbackReason deltaFallback = DeltaFallbackReason::none;
    // What the update replaced, with the run's locks: to remove once the app is launched.
    std::shared_ptr<ReplacedBundles> replaced = nullptr;
    // What the run did, as data (also given to runInstall's report on failure).
    RunReport report = {};
};

using InstallProgressCallback = std::function<void(const InstallProgress&)>;

// Fetches the target's manifest (every request of the run through one HTTP session), then
// takes one of three roads: already current when an installed bundle has its version; by
// delta when a bundle is installed and the release's file index makes fetching only the
// changed files worth it (delta_update.h); else fresh, the whole archive downloaded and
// unpacked. onProgress gets every announcement (each also logged), the first before the
// run first suspends. Everything after the manifest fetch runs under the install lock
// (see install_lock.h), and work in the install root under the root's lock, which first
// clears what killed runs left there. On failure the previous installation stays in place
// and the run's temporaries are gone; the failure comes out unchanged.
// Cancellation stops the run (CancelledFailure) up to the moment the installed bundle
// is first touched; from then on the run completes, or rolls back, regardless. A bundle
// replaced is swapped out in one step where the file system can and left, with the locks,
// in result.replaced: removing it is the caller's, after the launch.
// The run's report (run_report.h) is logged once as the run ends, either way, and is in
// result.report; report, when given, receives it too, also when the run fails.
QCoro::Task<InstallResult> runInstall(const ReleaseTarget& target, InstallProgressCallback onProgress,
                                      const Cancellation& cancellation, RunReport* report = nullptr);

}  // namespace vantle
