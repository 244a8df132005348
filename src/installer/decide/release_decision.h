// The one release decision of a run: which release this machine takes, how far it is
// trusted and why, computed from the manifest (and its timestamp) before anything is
// downloaded. Every signature a run acts on is checked here, nowhere else; the roads and
// the publisher's --verify read the result.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

#include "decide/release_choice.h"
#include "decide/release_freshness.h"
#include "release/manifest.h"
#include "shared/failures.h"
#include "shared/release_target.h"

namespace vantle {

// Which signed texts of one release verified against a set of keys (see
// release_signature.h). Without keys nothing is checked and nothing verifies.
struct ReleaseTrust {
    std::optional<int> releaseKey;               // the key (0-based) whose signatureV2 verified
    std::optional<StateFailure> releaseRefusal;  // else why not, as verifyReleaseSignature says
    bool index = false;                          // signatureV3: the file index's digest
    bool bounds = false;                         // signatureV4: the index's length and the downgrade bound
    bool choices = false;                        // signatureV5: who gets the release
    bool patches = false;                        // signatureV6: the patch list
    // The first version's text, published for installers that know only that one; never
    // acted on here, checked for the publisher's --verify.
    bool firstVersion = false;
};

// The texts of the asset under platform, each checked on its own.
ReleaseTrust trustOf(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                     const QStringList& publicKeys);

struct ReleaseDecision {
    using Take = ReleaseChoice::Take;
    Take take = Take::current;
    DecisionReason reason = DecisionReason::latest;
    QString channel;        // the channel followed ("" default)
    AppManifest manifest;   // as fetched
    PlatformAsset current;  // the manifest's asset for the target's platform
    // The release taken: the manifest, or for the previous release the manifest rewritten
    // to it (its version, its asset alone); meaningful unless take is installed.
    AppManifest release;
    PlatformAsset asset;
    bool keyed = false;                 // the build has release keys: every value acted on is signed
    ReleaseTrust trust;                 // of the current release (keyed builds)
    bool timestamped = false;           // a fresh timestamp named the manifest
    std::optional<StaleRelease> stale;  // why the installed app is kept (reason stale)
    // Keyed builds: why the taken release's file index may not be followed; absent when it
    // may (or in a keyless build).
    std::optional<QString> indexRefusal;
    // Why a keyed build may not follow the release's patch list (only when it names one).
    std::optional<QString> patchRefusal;
};

// The decision is made in three steps, each filling the one value, in the run's order.
//
// Right after the manifest: the asset for the target's platform, in keyed builds the
// release's own signature, its choices' signature and its channel, then a plain name.
// Throws StateFailure for a missing asset ("<platform> 자산이 manifest 에 없음 (appId=…)",
// assetMissing), every signature refusal (foreignManifest, signatureRefused) and a name
// that is not plain (nameNotPlain).
ReleaseDecision trustRelease(const ReleaseTarget& target, const QString& channel, AppManifest manifest);

// Then the freshness bound (release_freshness.h) over the timestamp's bytes, or why they
// could not be fetched. A manifest that cannot be shown current is no failure here: the
// decision takes the installed app, reason stale, with why in stale.
void checkFreshness(ReleaseDecision& decision, const ReleaseTarget& target, const QByteArray& manifestBody,
                    const QByteArray& timestamp, const std::optional<QString>& timestampUnfetched);

// Once the machine's facts are known (after the lock and recovery): the release this
// machine takes (chooseRelease), the previous release as the one taken when chosen, a
// keyed build's downgrade rule (StateFailure "릴리스 다운그레이드 거부: …",
// downgradeRefused) and whether the taken release's index may be followed.
void takeRelease(ReleaseDecision& decision, const ReleaseTarget& target, const MachineFacts& machine);

}  // namespace vantle
