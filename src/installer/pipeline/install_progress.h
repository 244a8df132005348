// What a run announces as it goes: data only. How it reads on screen and in the log is
// composed in progress_text.h.
#pragma once

#include <QString>
#include <optional>

#include "transfer/downloader.h"

namespace vantle {

// In the order a run announces them; waitingForOtherInstall only while another
// installer holds the install lock, waitingForAppToQuit only while the running app has not
// ended when asked (the user may be saving their work).
enum class InstallStage {
    fetchingManifest,
    waitingForOtherInstall,
    downloading,
    extracting,
    syncingUpdater,
    waitingForAppToQuit,
    installing,
    done
};

// How a run brought the application up to date.
enum class InstallRoad {
    alreadyCurrent,  // the installed bundle already had the manifest's version
    fresh,           // the whole archive was downloaded, unpacked and put in place
    delta,           // only the changed files were fetched; the rest came from the installed bundle
    repaired,        // the installed bundle of the manifest's version differed from its file index and was mended
    stale,           // the release information was out of date: the installed bundle was kept as it is
};

struct InstallProgress {
    explicit InstallProgress(InstallStage stage) : stage(stage) {}

    InstallStage stage;
    // downloading: the bytes so far; absent in the stage's first announcement.
    std::optional<DownloadProgress> download;
    // downloading, waitingForAppToQuit: the application's display name.
    QString appName;
    // done: the version now installed, and the road that got there.
    QString version;
    InstallRoad road = InstallRoad::fresh;
};

}  // namespace vantle
