// The files a download leaves in the cache folder, in one place: their names, the file the
// archive's bytes are written to, the validator a resumable archive is kept with, and the
// removal of what runs that ended early left behind.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "state/app_state.h"

namespace vantle {

// A run's archive in the cache. Without a digest the archive is
// "<cache>/<appId>-<13-digit ms>.zip" and never outlives the run. With the manifest's
// SHA-256 (64 hex digits; any other text counts as none here) it is
// "<cache>/<appId>-<sha256>.partial.zip" with its validator beside it ("….validator"),
// kept when the run ends before its download completed, so the next run for the same
// release resumes it. Nothing is created here.
class RunDownloadFiles {
public:
    RunDownloadFiles(const QString& cacheDir, const QString& appId, std::int64_t epochMillis,
                     const std::optional<QString>& sha256);
    // Removes the archive with its validator unless they are kept for resuming (only with
    // a validator written).
    ~RunDownloadFiles();
    // The same now, once; the destructor then does nothing. Removing a large archive takes
    // a while: off the loop's thread.
    void removeUnlessKept();
    RunDownloadFiles(const RunDownloadFiles&) = delete;
    RunDownloadFiles& operator=(const RunDownloadFiles&) = delete;

    const QString& archive() const { return archive_; }
    // Where the archive's validator is kept; empty when the archive is not resumable.
    const QString& validatorFile() const { return validator_; }

    // The download has ended for good (complete, or its bytes proved wrong): from now on
    // the archive goes with the run.
    void downloadEnded() { keep_ = false; }

private:
    QString archive_;
    QString validator_;
    bool keep_;
    bool removed_ = false;
};

// Removes what earlier runs left in the cache folder: the temporaries of killed runs
// (archives, and the "<appId>-<13-digit ms>" folders older versions unpacked into), and
// kept partial archives (with their validators) of any release but the one whose SHA-256
// is keepSha256. Only names of the forms above; links removed as links. Logs each removal
// "[cache] 이전 실행이 남긴 임시 파일 제거 → <path>" and each failure "[cache] 제거 실패 (무시)";
// never throws.
void removeLeftoverDownloads(const QString& cacheDir, const QString& appId, const std::optional<QString>& keepSha256);

// The file a download writes, opened for appending. Never written through a link (a
// planted link must not make us write into its target), never deleted here; closed when
// the value goes.
class DownloadFile {
public:
    // A new, empty file private to the user (0600); whatever stood at the path is replaced.
    // Throws FileSystemFailure.
    static DownloadFile create(const QString& path);
    // The regular file already at the path, to resume; absent when there is none (a link
    // or another kind of entry is not one).
    static std::optional<DownloadFile> openExisting(const QString& path);
    ~DownloadFile();
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;

    const QString& path() const { return path_; }
    // Bytes in the file when it was opened.
    std::int64_t initialSize() const { return initialSize_; }
    // All throw FileSystemFailure naming the path.
    void write(const char* data, std::int64_t size);
    void truncate();
    void close();

private:
    DownloadFile(QString path, int fd, std::int64_t size) : path_(std::move(path)), fd_(fd), initialSize_(size) {}
    QString path_;
    int fd_ = -1;
    std::int64_t initialSize_ = 0;
};

}  // namespace vantle
