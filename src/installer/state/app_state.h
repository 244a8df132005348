// Everything an update remembers of one app from run to run, in one place: the install
// record, the file index kept beside it, the channel the installed release came from, the
// highest timestamp counter taken per manifest file, and the validators partial downloads
// are kept with. Each lives in its own small file under the data folder (the validators
// beside their archives in the cache) and is replaced whole, never torn. A failure to read
// is "nothing kept"; a failure to write is logged and costs only what that file keeps.
// The machine-wide install id is not an app's (release_choice.h).
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "shared/release_target.h"
#include "state/install_record.h"

namespace vantle {

class AppState {
public:
    explicit AppState(const ReleaseTarget& target) : target_(target) {}

    // The install record (install_record.h): absent when there is none, or it is damaged
    // (logged "설치 기록 읽기 실패 (무시)").
    std::optional<InstallRecord> record() const;
    // Whether a record file is there at all: nothing is created before the first install.
    bool hasRecord() const;
    // Logs "설치 기록 → <path> (v<version>)", or "설치 기록 쓰기 실패 (무시)".
    void keepRecord(const QString& bundlePath, const QString& version) const;
    // Before a placement: the record goes, durably, so that a power cut while the bundle
    // changes leaves no record naming the wrong release (no record means none is known).
    // Gives its text, for restoreRecord when the placement fails; absent when there was
    // none. Throws FileSystemFailure.
    std::optional<QByteArray> setRecordAside() const;
    void restoreRecord(const QByteArray& text) const;

    // The installed release's file index as fetched; absent when none is kept or it is
    // longer than maxBytes.
    std::optional<QByteArray> fileIndex(std::int64_t maxBytes) const;
    // A failure is logged "[repair] 파일 목록 사본 쓰기 실패 (무시)".
    void keepFileIndex(const QByteArray& text) const;

    // The channel the installed release came from; empty: the default one. Absent when
    // nothing was installed by this installer.
    std::optional<QString> installedChannel() const;
    // A failure is logged "[channel] 파일 쓰기 실패 (무시)".
    void keepInstalledChannel(const QString& channel) const;

    // The highest timestamp counter this machine has taken for a manifest file; 0 when
    // none (or the file is unreadable).
    std::uint64_t timestampCounter(const QString& platformFile) const;
    // A failure is logged "[timestamp] 카운터 기록 실패 (무시)".
    void raiseTimestampCounter(const QString& platformFile, std::uint64_t counter) const;

private:
    const ReleaseTarget& target_;
};

// What a partial download's bytes were fetched under: the response's ETag, else its
// Last-Modified. A resumed request sends it as If-Range, so a changed object is sent whole.
struct Validator {
    QByteArray value;
    bool isEntityTag = true;

    // From a response's ETag, else its Last-Modified; absent without either (or with a weak
    // ETag, which If-Range may not carry).
    static std::optional<Validator> of(const std::optional<QByteArray>& etag,
                                       const std::optional<QByteArray>& lastModified);
};
// A kept archive's validator file (its path is the archive's own, see download_files.h):
// absent when the file is missing or not a validator; never throws.
std::optional<Validator> readValidator(const QString& path);
// Replaces the file whole; throws FileSystemFailure.
void writeValidator(const QString& path, const Validator& validator);

}  // namespace vantle
