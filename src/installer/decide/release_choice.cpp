/*
 * Picks between a manifest's current release, the previous one and the installed app, and gathers
 * some of the facts that choice rests on. The small readers turn a file or a system call into a
 * plain value and fall back to an empty or absent one, or for the id to a fresh draw.
 * chooseRelease takes the machine's state from its arguments, turns the install id into a draw
 * through rolloutDraw, and weighs channel, installed version, rollout share and macOS minimum in
 * that order. requireBundleFitsSystem repeats the macOS test on a bundle on disk.
 */
#include "decide/release_choice.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <functional>

#ifdef Q_OS_MACOS
#include <sys/sysctl.h>
#endif

#include "release/bundle.h"
#include "release/release_rules.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/runtime_paths.h"
#include "shared/sha256.h"

namespace vantle {
namespace {

// A file of the run's own state; a failure costs only what the file keeps (the next run
// draws again, or forgets the channel), so it is logged, not thrown.
void keepSmallFile(const QString& what, const std::function<QString()>& path, const QByteArray& text) {
    // The path comes as a callable so that a throw while resolving it is caught here too, like a
    // failed write.
    try {
        replaceFile(path(), text);
    } catch (const std::exception& error) {
        log(QStringLiteral("[%1] 파일 쓰기 실패 (무시)").arg(what), error);
    }
}

// An unknown on either side counts as fitting. A false result therefore means both values are
// present, which is what lets callers dereference them without another check.
bool fits(const std::optional<QString>& minimum, const std::optional<QString>& system) {
    return !minimum || !system || compareVersions(*system, *minimum) >= 0;
}

[[noreturn]] void refuseTooOld(const QString& minimum, const QString& system) {
    throw StateFailure(QStringLiteral("macOS %1 이상이 필요함 (이 Mac: %2)").arg(minimum, system),
                       FailureCode::systemTooOld);
}

}  // namespace

QString installId() {
    // The newline is part of the form, so a file cut off before it is drawn again rather than
    // taken as an id.
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}\n$"));
    QFile file(resolveInstallIdPath());
    if (file.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromLatin1(file.read(64));
        if (form.match(text).hasMatch()) return text.trimmed();
    }
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString id;
    // Each word is padded to 8 digits, 0x2a giving "0000002a", so four words make the 32 digits
    // the form above demands on the next run.
    for (const quint32 word : words) id += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
    keepSmallFile(
        QStringLiteral("rollout"), [] { return resolveInstallIdPath(); }, id.toLatin1() + '\n');
    return id;
}

int rolloutDraw(const QString& id, const QString& version) {
    const QByteArray digest = QByteArray::fromHex(sha256Hex((id + QLatin1Char(':') + version).toUtf8()).toLatin1());
    quint64 value = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already
    // gathered. Six zero bytes followed by 0x01 0x2c give 300, hence a draw of 0.
    for (int i = 0; i < 8; ++i) value = (value << 8) | quint8(digest[i]);
    return int(value % 100);
}

std::optional<QString> runningSystemVersion() {
#ifdef VANTLE_TEST_HOOKS
    if (const QByteArray given = qgetenv("VANTLE_TEST_SYSTEM_VERSION"); !given.isEmpty())
        return QString::fromLatin1(given);
#endif
#ifdef Q_OS_MACOS
    char text[64] = {};
    // One byte less than the buffer is offered, so the last zero stays and the text is terminated.
    size_t size = sizeof text - 1;
    if (::sysctlbyname("kern.osproductversion", text, &size, nullptr, 0) == 0) return QString::fromLatin1(text);
#endif
    return std::nullopt;
}

QString requestedChannel(const ReleaseTarget& target) {
    QString path;
    try {
        path = resolveChannelFilePath(target);
    } catch (const Failure&) {
        return {};  // no home: no channel file either
    }
    QFile file(path);
    // Absence is the ordinary case and returns quietly; only a file that exists but cannot be
    // opened is logged.
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("[channel] 채널 파일을 읽을 수 없음 — 기본 채널을 따름 (%1)").arg(path));
        return {};
    }
    const QString name = QString::fromUtf8(file.read(256)).trimmed();
    static const QRegularExpression form(QStringLiteral("^[a-z0-9-]{1,32}$"));
    if (!form.match(name).hasMatch()) {
        log(QStringLiteral("[channel] 채널 이름이 올바르지 않음 — 기본 채널을 따름 (%1)").arg(path));
        return {};
    }
    if (name != QStringLiteral("default")) log(QStringLiteral("[channel] %1 채널을 따름").arg(name));
    // A written "default" becomes the empty string, so it compares equal to the channel of a
    // machine without a file.
    return name == QStringLiteral("default") ? QString() : name;
}

ReleaseChoice chooseRelease(const AppManifest& manifest, const PlatformAsset& asset, const MachineFacts& machine) {
    using Take = ReleaseChoice::Take;
    const QString& latest = manifest.latestVersion;
    const std::optional<QString>& installed = machine.installedVersion;
    const std::optional<QString>& system = machine.systemVersion;
    // This has to come before the next test, which would answer current for the same versions.
    // With 2.1.0 installed from "beta" and the default channel's latest at 2.0.0, the installed
    // app stays. An unknown installed channel skips this.
    if (installed && compareVersions(*installed, latest) > 0 && machine.installedChannel &&
        *machine.installedChannel != machine.channel) {
        log(QStringLiteral("[channel] 채널이 바뀜 (%1 → %2): 설치된 %3 이 %4 보다 높아 그대로 실행함")
                .arg(machine.installedChannel->isEmpty() ? QStringLiteral("default") : *machine.installedChannel,
                     machine.channel.isEmpty() ? QStringLiteral("default") : machine.channel, *installed, latest));
        return {Take::installed, DecisionReason::channelKept};
    }
    if (installed && compareVersions(*installed, latest) >= 0) return {Take::current};
    const std::shared_ptr<const PreviousRelease>& previous = asset.previous;
    // With nothing installed, a previous release counts as newer. So when one exists and this is
    // false, installed has a value, which the outsideKept branch dereferences.
    const bool previousIsNewer = previous && (!installed || compareVersions(previous->version, *installed) > 0);
    // A missing share means everyone, and no draw is made.
    const int percent = asset.rolloutPercent.value_or(100);
    DecisionReason current = DecisionReason::latest;
    if (percent < 100) {
        const int draw = rolloutDraw(machine.installId, latest);
        // Draws run from 0, so a share of 10 admits 0 to 9 and a share of 0 admits no machine.
        const bool inside = draw < percent;
        // The outside reason survives only without a previous release: with one, the block below
        // returns or throws on each path.
        current = inside ? DecisionReason::insideRollout : DecisionReason::outsideNoPrevious;
        log(QStringLiteral("[rollout] %1 의 단계적 배포 %2% %3 (이 컴퓨터의 추첨 %4)")
                .arg(latest)
                .arg(percent)
                .arg(inside ? QStringLiteral("안") : QStringLiteral("밖"))
                .arg(draw));
        if (!inside && previous) {
            if (!previousIsNewer) {
                log(QStringLiteral("[rollout] 설치된 %1 을 그대로 실행함").arg(*installed));
                return {Take::installed, DecisionReason::outsideKept};
            }
            if (fits(previous->asset.minimumSystemVersion, system)) {
                log(QStringLiteral("[rollout] 이전 릴리스 %1 을 설치함").arg(previous->version));
                return {Take::previous, DecisionReason::outsidePrevious};
            }
            // The installed app is older than the previous release here, but it is kept because
            // that release needs a newer macOS.
            if (installed) return {Take::installed, DecisionReason::outsideTooOldKept};
            refuseTooOld(*previous->asset.minimumSystemVersion, *system);
        }
    }
    if (fits(asset.minimumSystemVersion, system)) return {Take::current, current};
    const QString tooOld =
        QStringLiteral("macOS %1 이상이 필요함 (이 Mac: %2)").arg(*asset.minimumSystemVersion, *system);
    // Reached by machines inside the share, without a rollout, or outside with no previous
    // release. Requiring a newer version keeps this road from reinstalling or lowering what is
    // installed.
    if (previousIsNewer && fits(previous->asset.minimumSystemVersion, system)) {
        log(QStringLiteral("[system] %1 의 %2 — 이전 릴리스 %3 을 설치함").arg(latest, tooOld, previous->version));
        return {Take::previous, DecisionReason::systemPrevious};
    }
    if (installed) {
        log(QStringLiteral("[system] %1 의 %2 — 설치된 %3 을 그대로 실행함").arg(latest, tooOld, *installed));
        return {Take::installed, DecisionReason::systemKept};
    }
    refuseTooOld(*asset.minimumSystemVersion, *system);
}

void requireBundleFitsSystem(const QString& bundlePath, const std::optional<QString>& systemVersion) {
    const std::optional<QString> minimum =
        readPlistString(bundlePath + QStringLiteral("/Contents/Info.plist"), QStringLiteral("LSMinimumSystemVersion"));
    if (!fits(minimum, systemVersion)) refuseTooOld(*minimum, *systemVersion);
}

}  // namespace vantle
