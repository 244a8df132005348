// Which release a machine takes: inside or outside a staged rollout, on a macOS new enough
// for it, from the channel the app follows. Decided before anything is downloaded.
#pragma once

#include <QString>
#include <optional>

#include "release/manifest.h"
#include "shared/release_target.h"

namespace vantle {

// The machine's install id: 32 lower-case hex digits and a newline in
// <data>/install-id, drawn once from the system's random source; a missing or malformed
// file is replaced. Never sent anywhere: it only places the machine in rollouts.
QString installId();

// The machine's draw for a release, 0–99: the first 8 bytes of SHA-256 of "<id>:<version>"
// as a big-endian number, mod 100. The same machine keeps its draw for a release while the
// share grows; another release draws anew.
int rolloutDraw(const QString& id, const QString& version);

// The running macOS's version ("14.5"). Test builds take VANTLE_TEST_SYSTEM_VERSION in its
// place when set; absent where it cannot be told (not macOS).
std::optional<QString> runningSystemVersion();

// The channel the app asked for, from <data>/channel/<appId> (one line, white space around
// it ignored): empty for the default channel, also when the file is absent; an unreadable
// file or a name other than [a-z0-9-]{1,32} is the default channel with a log line.
QString requestedChannel(const ReleaseTarget& target);

// Why a machine takes the release it takes, as a number that keeps its meaning: append
// only; never renumber, reuse or remove one.
enum class DecisionReason : int {
    latest = 0,              // the current release, nothing held it back (or it is installed already)
    channelKept = 1,         // the channel changed and the installed release is higher than its latest
    insideRollout = 2,       // a staged rollout, and this machine's draw is inside the share
    outsideKept = 3,         // outside the share, the installed app at or above the previous release
    outsidePrevious = 4,     // outside the share: the previous release
    outsideTooOldKept = 5,   // outside the share, the previous release too new for this macOS
    systemPrevious = 6,      // the current release too new for this macOS: the previous one
    systemKept = 7,          // the current release too new for this macOS, the installed app kept
    stale = 8,               // the release information could not be shown current: the installed app kept
    outsideNoPrevious = 9,   // outside the share, and no previous release named: the current one
    previousNotSigned = 10,  // the previous release's own signature did not verify: the installed app kept
};

struct ReleaseChoice {
    enum class Take { current, previous, installed };
    Take take = Take::current;
    DecisionReason reason = DecisionReason::latest;
};

struct MachineFacts {
    QString installId;
    std::optional<QString> systemVersion;
    std::optional<QString> installedVersion;  // the highest installed, if any
    QString channel;                          // followed now ("" default)
    std::optional<QString> installedChannel;  // the installed release's
};

// The release for this machine, logging why when it is not the manifest's latest
// ("[rollout] …", "[system] …", "[channel] …"). A machine with the latest (or higher) keeps
// to the current release's roads. Outside a rollout: the installed app when it is at or
// above the previous release, else the previous release. A release too new for this macOS
// is not taken: the previous one when it fits and is newer than the installed one, else
// the installed app. Leaving a channel keeps an installed release higher than the new
// channel's latest. Throws StateFailure "macOS <v> 이상이 필요함 (이 Mac: <w>)"
// (FailureCode::systemTooOld) when nothing fits and nothing is installed.
ReleaseChoice chooseRelease(const AppManifest& manifest, const PlatformAsset& asset, const MachineFacts& machine);

// The staged bundle's own LSMinimumSystemVersion against the running macOS (the manifest
// could be wrong): throws the same StateFailure when it does not fit.
void requireBundleFitsSystem(const QString& bundlePath, const std::optional<QString>& systemVersion);

}  // namespace vantle
