// What a run did, as data: filled by its steps, logged once as one line when the run ends
// ("[report] …", see line()) and handed to the app. Tests that pin a decision read these
// fields; the log's words for each are checked once, where they are made.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "decide/release_choice.h"
#include "delta/delta_fallback.h"
#include "pipeline/install_progress.h"
#include "shared/failures.h"

namespace vantle {

struct RunReport {
    // What the check of an installed bundle of the current version found.
    enum class Repair {
        notChecked,    // no bundle of that version, or the release offers no index to check with
        intact,        // the same as the release's file index
        mended,        // it differed and the delta road mended it
        wholeArchive,  // it differed too much: mended from the whole archive
        uncheckable,   // the check failed (the installed app was launched as it is)
        unmendable,    // the mending failed (likewise)
    };

    // The road on success; absent on failure.
    std::optional<InstallRoad> road;
    // On failure: the stage last announced and the failure's code.
    std::optional<InstallStage> failedStage;
    std::optional<FailureCode> failure;
    // The decision (release_decision.h), once made.
    std::optional<ReleaseChoice::Take> take;
    DecisionReason reason = DecisionReason::latest;
    // Why an update by delta gave way to the whole archive; none: not tried, or it did not.
    DeltaFallbackReason deltaFallback = DeltaFallbackReason::none;
    Repair repair = Repair::notChecked;
    // Bytes of the release received over the network this run (the archive, its ranges,
    // the file index), of them those served by range requests, and those taken from the
    // installed bundle instead.
    std::int64_t bytesFetched = 0;
    std::int64_t bytesByRange = 0;
    std::int64_t bytesReused = 0;
    // Files rebuilt from a binary patch of an installed file.
    std::int64_t patched = 0;
    // Flushes made durable this run (every staged file and folder, the placement's steps,
    // the state files), and the time they took.
    std::int64_t flushes = 0;
    std::chrono::milliseconds flushTime{0};
    // How long each stage took, in the order announced.
    std::vector<std::pair<InstallStage, std::chrono::milliseconds>> phases;

    // "[report] road=<road|-> take=<current|previous|installed|-> reason=<n> fallback=<n>
    // repair=<kind> failure=<code|-> stage=<stage|-> fetched=<bytes> byRange=<bytes>
    // reused=<bytes> patched=<files> flushes=<n>:<ms>ms phases=<stage>:<ms>,…", one line.
    QString line() const;
};

}  // namespace vantle
