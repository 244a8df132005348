// The install pipeline: brings the target application to the version the release
// manifest names and says which bundle to launch.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "installer/self_bundle.h"

namespace vantle {

class Cancellation;

// In the order a run announces them; waitingForOtherInstall only while another
// installer holds the install lock.
enum class InstallStage {
    fetchingManifest,
    waitingForOtherInstall,
    downloading,
    extracting,
    syncingUpdater,
    installing,
    done
};

// "InstallStage." + the value's name.
QString toString(InstallStage stage);

struct InstallProgress {
    InstallStage stage;
    QString message;
    // received / total of a download whose total is known and not 0; not clamped.
    std::optional<double> fraction;
};

struct InstallResult {
    QString appPath;
    // Whether the updater copy was made (a stray installer copy is removed only then).
    UpdaterSync updater = UpdaterSync::skipped;
};

using InstallProgressCallback = std::function<void(const InstallProgress&)>;

// Up-to-date road or fresh road; onProgress gets every announcement, the first before
// the run first suspends. Everything after the manifest fetch runs under the install
// lock (see install_lock.h), which first removes earlier runs' temporaries. On failure the previous installation stays
// in place and the run's temporaries are gone; the failure comes out unchanged. Cancellation stops the run
// (CancelledFailure) up to the moment the installed bundle is first touched; from then on the run completes, or rolls
// back, regardless.
QCoro::Task<InstallResult> runInstall(InstallProgressCallback onProgress, const Cancellation& cancellation);

}  // namespace vantle
