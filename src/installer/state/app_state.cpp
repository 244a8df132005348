/*
 * Reads and writes one target's small state files, each in one go. AppState caches nothing, so
 * every call goes back to the disk. Around a placement, setRecordAside comes first, then
 * keepRecord for the new bundle, or restoreRecord with the returned text if the placement failed.
 * The record file also gates installedChannel, which gives nothing while that file is away. The
 * validator functions at the end work on a path the caller passes and share no state with
 * AppState.
 */
#include "state/app_state.h"

#include <QFile>
#include <QFileInfo>

#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/runtime_paths.h"
#include "shared/test_hooks.h"

namespace vantle {
namespace {

// A small file of the app's state, replaced whole; a failure costs only what the file
// keeps, so it is logged, not thrown.
void keepSmallFile(const QString& failed, const std::function<QString()>& path, const QByteArray& text) {
    // The path comes as a function so that it is resolved inside the try: a throw from resolving
    // it is logged like a failed write.
    try {
        replaceFile(path(), text);
    } catch (const std::exception& error) {
        log(failed, error);
    }
}

}  // namespace

// A record that parses but has no usable path is absent without a log line; only a throw while
// resolving, reading or parsing is logged.
std::optional<InstallRecord> AppState::record() const {
    try {
        const QString path = resolveInstallRecordPath(target_);
        if (!QFileInfo::exists(path)) return std::nullopt;
        return parseInstallRecord(readWhole(path));
    } catch (const std::exception& error) {
        log(QStringLiteral("설치 기록 읽기 실패 (무시)"), error);
        return std::nullopt;
    }
}

// Absent means no record file was found; one that was there but could not be read gives an empty
// text instead.
std::optional<QByteArray> AppState::setRecordAside() const {
    const std::optional<QString> path = existingInstallRecordPath(target_);
    if (!path) return std::nullopt;
    QByteArray text;
    try {
        text = readWhole(*path);
    } catch (const std::exception&) {
        // Unreadable is no record either: it goes all the same.
    }
    // Outside the try, so a failed removal reaches the caller before the bundle is touched while
    // the old record still names it.
    removeFileDurably(*path);
    return text;
}

// A failed write is only logged, so it cannot replace the placement failure being handled.
void AppState::restoreRecord(const QByteArray& text) const {
    keepSmallFile(
        QStringLiteral("설치 기록 쓰기 실패 (무시)"), [this] { return resolveInstallRecordPath(target_); }, text);
}

// True for a damaged record as well, where record() gives nothing.
bool AppState::hasRecord() const { return existingInstallRecordPath(target_).has_value(); }

void AppState::keepRecord(const QString& bundlePath, const QString& version) const {
    try {
        const QString path = resolveInstallRecordPath(target_);
        const QByteArray text = installRecordText(bundlePath, version, formatLocalStamp(systemClock().now()));
        // The new text is complete here and the old record still untouched.
        pausePoint("record-write");
        // Written beside the record, flushed and renamed over it, then its folder flushed: a
        // crash, a power cut or a full disk leaves the old record or the new one.
        replaceFile(path, text);
        log(QStringLiteral("설치 기록 → %1 (v%2)").arg(bundlePath, version));
    } catch (const std::exception& error) {
        log(QStringLiteral("설치 기록 쓰기 실패 (무시)"), error);
    }
}

std::optional<QByteArray> AppState::fileIndex(std::int64_t maxBytes) const {
    try {
        QFile file(resolveKeptIndexPath(target_));
        // The size is checked before reading, so an oversized copy is not loaded; exactly maxBytes
        // is accepted.
        if (!file.open(QIODevice::ReadOnly) || file.size() > maxBytes) return std::nullopt;
        return file.readAll();
    } catch (const std::exception&) {
        return std::nullopt;  // no home, or unreadable
    }
}

void AppState::keepFileIndex(const QByteArray& text) const {
    keepSmallFile(
        QStringLiteral("[repair] 파일 목록 사본 쓰기 실패 (무시)"), [this] { return resolveKeptIndexPath(target_); },
        text);
}

std::optional<QString> AppState::installedChannel() const {
    if (!hasRecord()) return std::nullopt;  // nothing installed by us, no folder made
    QFile file(resolveInstalledChannelPath(target_));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Trimming drops the newline keepInstalledChannel adds. The default channel is stored as a
    // lone newline and comes back as an empty string, which is present, not absent.
    return QString::fromUtf8(file.read(64)).trimmed();
}

void AppState::keepInstalledChannel(const QString& channel) const {
    keepSmallFile(
        QStringLiteral("[channel] 파일 쓰기 실패 (무시)"), [this] { return resolveInstalledChannelPath(target_); },
        channel.toUtf8() + '\n');
}

std::uint64_t AppState::timestampCounter(const QString& platformFile) const {
    try {
        QFile file(resolveTimestampCounterPath(target_, platformFile));
        if (!file.open(QIODevice::ReadOnly)) return 0;
        // 32 bytes hold the at most 20 digits of a 64-bit number and its newline. Text that is not
        // a number converts to 0, the same as no counter.
        return file.read(32).trimmed().toULongLong();
    } catch (const Failure&) {
        return 0;
    }
}

// Replaces the stored value without comparing the two; passing only a higher counter is up to the
// caller.
void AppState::raiseTimestampCounter(const QString& platformFile, std::uint64_t counter) const {
    keepSmallFile(
        QStringLiteral("[timestamp] 카운터 기록 실패 (무시)"),
        [this, &platformFile] { return resolveTimestampCounterPath(target_, platformFile); },
        QByteArray::number(qulonglong(counter)) + '\n');
}

std::optional<Validator> Validator::of(const std::optional<QByteArray>& etag,
                                       const std::optional<QByteArray>& lastModified) {
    if (etag && !etag->isEmpty()) {
        // A weak ETag ends the choice: Last-Modified is not tried, even when the response has one.
        if (etag->startsWith("W/")) return std::nullopt;
        return Validator{*etag, true};
    }
    if (lastModified && !lastModified->isEmpty()) return Validator{*lastModified, false};
    return std::nullopt;
}

// Two lines: "etag" or "last-modified", then the value as the server sent it.
std::optional<Validator> readValidator(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The closing newline makes a third, empty piece, which is ignored; hence the test for fewer
    // than two.
    const QList<QByteArray> lines = file.read(4096).split('\n');
    if (lines.size() < 2 || lines[1].isEmpty()) return std::nullopt;
    if (lines[0] == "etag") return Validator{lines[1], true};
    if (lines[0] == "last-modified") return Validator{lines[1], false};
    return std::nullopt;
}

void writeValidator(const QString& path, const Validator& validator) {
    // The value must hold no newline, since readValidator takes it only up to the next one.
    const QByteArray text =
        (validator.isEntityTag ? QByteArrayLiteral("etag\n") : QByteArrayLiteral("last-modified\n")) + validator.value +
        '\n';
    replaceFile(path, text);
}

}  // namespace vantle
