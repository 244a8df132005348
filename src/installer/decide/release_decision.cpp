#include "decide/release_decision.h"

#include <functional>

#include "release/release_rules.h"
#include "release/release_signature.h"
#include "shared/logger.h"

namespace vantle {
namespace {

// A text that cannot even be formed (a value with a line break) verifies nothing.
bool holds(const std::function<bool()>& check) {
    try {
        return check();
    } catch (const StateFailure&) {
        return false;
    }
}

// With release keys built in, a bucket alone cannot make us run anything, nor choose
// which release: every value acted on must be signed by one of them.
void requireSignedRelease(const ReleaseDecision& decision, const ReleaseTarget& target) {
    if (!decision.keyed) return;
    if (decision.manifest.id != target.appId)
        throw StateFailure(
            QStringLiteral("릴리스 서명 검증 실패: 다른 앱의 manifest (id=%1)").arg(decision.manifest.id),
            FailureCode::foreignManifest);
    const ReleaseTrust& trust = decision.trust;
    if (trust.releaseRefusal) throw *trust.releaseRefusal;
    // Who gets it (the channel, the share, the previous release, the macOS it needs).
    if (!trust.choices)
        throw StateFailure(QStringLiteral("릴리스 서명 검증 실패: signatureV5 가 없거나 맞지 않음"),
                           FailureCode::signatureRefused);
    if (decision.current.channel.value_or(QString()) != decision.channel)
        throw StateFailure(QStringLiteral("릴리스 서명 검증 실패: 다른 채널 (%1) 의 manifest")
                               .arg(decision.current.channel.value_or(QStringLiteral("default"))),
                           FailureCode::signatureRefused);
    log(QStringLiteral("[signature] 릴리스 서명 확인 (키 %1/%2)")
            .arg(*trust.releaseKey + 1)
            .arg(target.releasePublicKeys.size()));
}

// A keyed build goes back to a lower version only when the release says so, signed: a
// bucket that serves an old signed manifest again cannot roll users back.
void requireNoDowngrade(const ReleaseDecision& decision, const ReleaseTarget& target,
                        const std::optional<QString>& installed) {
    if (!decision.keyed) return;
    const AppManifest& release = decision.release;
    const PlatformAsset& asset = decision.asset;
    if (!installed || compareVersions(release.latestVersion, *installed) >= 0) return;
    // An allowance counts with its bound signed, and only over a version up to the bound:
    // replayed after newer releases, an old allowance cannot take users back past them.
    if (asset.allowDowngrade && asset.downgradeUpTo &&
        holds([&] { return releaseBoundsSigned(release, target.platformKey, asset, target.releasePublicKeys); })) {
        if (compareVersions(*installed, *asset.downgradeUpTo) <= 0) {
            log(QStringLiteral("[downgrade] 서명된 허용에 따라 %1 → %2").arg(*installed, release.latestVersion));
            return;
        }
        throw StateFailure(QStringLiteral("릴리스 다운그레이드 거부: 설치된 버전 %1 이 서명된 허용의 한도 %2 보다 높음")
                               .arg(*installed, *asset.downgradeUpTo),
                           FailureCode::downgradeRefused);
    }
    throw StateFailure(QStringLiteral("릴리스 다운그레이드 거부: 설치된 버전 %1 보다 낮은 %2 (서명된 허용 없음)")
                           .arg(*installed, release.latestVersion),
                       FailureCode::downgradeRefused);
}

// With keys, the index is the release's only when its digest is signed with the rest, and
// its download is bounded by a signed length, not only by the digest checked after.
std::optional<QString> indexRefusalFor(const ReleaseDecision& decision, const ReleaseTrust& trust) {
    if (!decision.keyed || !decision.asset.indexUrl) return std::nullopt;
    if (!trust.index) return QStringLiteral("파일 목록의 서명 (signatureV3) 이 없거나 맞지 않음");
    if (!decision.asset.indexSize || !trust.bounds)
        return QStringLiteral("파일 목록의 길이 서명 (signatureV4) 이 없거나 맞지 않음");
    return std::nullopt;
}

// With keys, the patch list is followed only when its digest, length and object are signed.
std::optional<QString> patchRefusalFor(const ReleaseDecision& decision, const ReleaseTrust& trust) {
    if (!decision.keyed || !decision.asset.patchListUrl) return std::nullopt;
    if (!trust.patches || !decision.asset.patchListSize)
        return QStringLiteral("패치 목록의 서명 (signatureV6) 이 없거나 맞지 않음");
    return std::nullopt;
}

// A keyed build's previous release verifies on its own: its second text, and its fourth
// where it would replace a higher installed version.
bool previousSigned(const ReleaseDecision& decision, const ReleaseTrust& trust,
                    const std::optional<QString>& installed) {
    if (!decision.keyed) return true;
    if (!trust.releaseKey) return false;
    const bool downgrade = installed && compareVersions(decision.release.latestVersion, *installed) < 0;
    return !downgrade || trust.bounds;
}

}  // namespace

ReleaseTrust trustOf(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                     const QStringList& publicKeys) {
    ReleaseTrust trust;
    if (publicKeys.isEmpty()) return trust;
    try {
        trust.releaseKey = verifyReleaseSignature(manifest, platform, asset, publicKeys);
    } catch (const StateFailure& refused) {
        trust.releaseRefusal = refused;
    }
    trust.index = holds([&] { return fileIndexSigned(manifest, platform, asset, publicKeys); });
    trust.bounds = holds([&] { return releaseBoundsSigned(manifest, platform, asset, publicKeys); });
    trust.choices = holds([&] { return releaseChoicesSigned(manifest, platform, asset, publicKeys); });
    trust.patches = holds([&] { return patchesSigned(manifest, platform, asset, publicKeys); });
    trust.firstVersion =
        asset.sha256 && asset.signature && holds([&] {
            return keySigning(releaseSigningMessageV1(manifest.id, platform, manifest.latestVersion, *asset.sha256),
                              *asset.signature, publicKeys)
                .has_value();
        });
    return trust;
}

ReleaseDecision trustRelease(const ReleaseTarget& target, const QString& channel, AppManifest manifest) {
    ReleaseDecision decision;
    decision.channel = channel;
    decision.keyed = !target.releasePublicKeys.isEmpty();
    const std::optional<PlatformAsset> asset = manifest.assetFor(target.platformKey);
    if (!asset)
        throw StateFailure(
            QStringLiteral("%1 자산이 manifest 에 없음 (appId=%2)").arg(target.platformKey, target.appId),
            FailureCode::assetMissing);
    decision.manifest = std::move(manifest);
    decision.current = *asset;
    decision.release = decision.manifest;
    decision.asset = *asset;
    decision.trust = trustOf(decision.manifest, target.platformKey, *asset, target.releasePublicKeys);
    requireSignedRelease(decision, target);
    // The name becomes a path under the install root and in the record: one component only.
    if (!isPlainName(decision.manifest.name))
        throw StateFailure(QStringLiteral("manifest 의 name 이 올바른 이름이 아님: \"%1\"").arg(decision.manifest.name),
                           FailureCode::nameNotPlain);
    return decision;
}

void checkFreshness(ReleaseDecision& decision, const ReleaseTarget& target, const QByteArray& manifestBody,
                    const QByteArray& timestamp, const std::optional<QString>& timestampUnfetched) {
    try {
        requireFreshRelease(target, platformFileName(target, decision.channel), manifestBody, timestamp,
                            timestampUnfetched);
        decision.timestamped = !target.timestampPublicKeys.isEmpty();
    } catch (const StaleRelease& refused) {
        decision.take = ReleaseDecision::Take::installed;
        decision.reason = DecisionReason::stale;
        decision.stale = refused;
    }
}

void takeRelease(ReleaseDecision& decision, const ReleaseTarget& target, const MachineFacts& machine) {
    const ReleaseChoice choice = chooseRelease(decision.manifest, decision.current, machine);
    decision.take = choice.take;
    decision.reason = choice.reason;
    if (choice.take == ReleaseDecision::Take::installed) return;
    // The taken release's own texts: the current one's are checked already.
    ReleaseTrust taken = decision.trust;
    if (choice.take == ReleaseDecision::Take::previous) {
        decision.release.latestVersion = decision.current.previous->version;
        decision.asset = decision.current.previous->asset;
        decision.release.platforms = {{target.platformKey, decision.asset}};
        taken = trustOf(decision.release, target.platformKey, decision.asset, target.releasePublicKeys);
        // The current release's signature names the previous one, but only the previous
        // release's own says its key published it: a bucket writer cannot slip in a release
        // of theirs as the one the machines outside a rollout are sent to.
        if (!previousSigned(decision, taken, machine.installedVersion)) {
            if (!machine.installedVersion)
                throw StateFailure(QStringLiteral("릴리스 서명 검증 실패: 이전 릴리스 %1 의 서명이 없거나 맞지 않음")
                                       .arg(decision.release.latestVersion),
                                   FailureCode::previousNotSigned);
            log(QStringLiteral("[signature] 이전 릴리스 %1 의 서명이 없거나 맞지 않음 — 설치된 %2 을 그대로 실행함")
                    .arg(decision.release.latestVersion, *machine.installedVersion));
            decision.take = ReleaseDecision::Take::installed;
            decision.reason = DecisionReason::previousNotSigned;
            return;
        }
    }
    requireNoDowngrade(decision, target, machine.installedVersion);
    decision.indexRefusal = indexRefusalFor(decision, taken);
    decision.patchRefusal = patchRefusalFor(decision, taken);
}

}  // namespace vantle
