// The files a download leaves in the cache folder, in one place: their names, the file the
// archive's bytes are written to, and the removal of what killed runs left behind.
#pragma once

#include <QString>
#include <cstdint>

namespace vantle {

// A run's archive "<cache>/<appId>-<13-digit ms>.zip" and its extraction folder (the same
// name without ".zip"). Nothing is created here; both are removed when the value goes, on
// every way out of the run.
class RunDownloadFiles {
public:
    RunDownloadFiles(const QString& cacheDir, const QString& appId, std::int64_t epochMillis);
    ~RunDownloadFiles();
    RunDownloadFiles(const RunDownloadFiles&) = delete;
    RunDownloadFiles& operator=(const RunDownloadFiles&) = delete;

    const QString& archive() const { return archive_; }
    const QString& extractDir() const { return extractDir_; }

private:
    QString archive_;
    QString extractDir_;
};

// Removes what runs that were killed left in the cache folder: only names of the form
// above, links removed as links. Logs each removal "[cache] 이전 실행이 남긴 임시 파일 제거 → <path>"
// and each failure "[cache] 제거 실패 (무시)"; never throws.
void removeLeftoverDownloads(const QString& cacheDir, const QString& appId);

// The file a download writes: created new and private to the user (0600). Whatever stood
// at the path is replaced, never written through (a planted link must not make us write
// into its target). Closed when the value goes; never deleted here.
class DownloadFile {
public:
    // Throws FileSystemFailure.
    static DownloadFile create(const QString& path);
    ~DownloadFile();
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;

    // Both throw FileSystemFailure naming the path.
    void write(const char* data, std::int64_t size);
    void close();

private:
    DownloadFile(QString path, int fd) : path_(std::move(path)), fd_(fd) {}
    QString path_;
    int fd_ = -1;
};

}  // namespace vantle
