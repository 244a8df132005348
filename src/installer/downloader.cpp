#include "installer/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "shared/failures.h"
#include "shared/http_client.h"
#include "shared/logger.h"
#include "shared/sha256.h"

namespace vantle {
namespace {

constexpr std::int64_t kReportEvery = 1'048'576;

// The destination, opened with truncation; closed on every way out.
class OutputFile {
public:
    explicit OutputFile(QString path) : path_(std::move(path)) {
        fd_ = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throwErrno(QStringLiteral("cannot open for writing"), path_);
    }
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const char* data, qsizetype size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size_t(size));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throwErrno(QStringLiteral("cannot write"), path_);
            data += n;
            size -= n;
        }
    }
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throwErrno(QStringLiteral("cannot close"), path_);
    }

private:
    QString path_;
    int fd_ = -1;
};

}  // namespace

namespace detail {

std::optional<DownloadProgress> ProgressSchedule::add(std::int64_t chunkSize) {
    received_ += chunkSize;
    const bool complete = total_ && received_ >= *total_;
    if (received_ - lastReported_ < kReportEvery && !complete) return std::nullopt;
    lastReported_ = received_;
    return DownloadProgress{received_, total_};
}

}  // namespace detail

QCoro::Task<QString> downloadZip(QString url, QString destPath, std::optional<QString> expectedSha256,
                                 DownloadProgressCallback onProgress) {
    log(QStringLiteral("download GET %1 → %2").arg(url, destPath));
    // Declared first so it is destroyed last: the client closes after the file.
    HttpGet request(url);
    std::optional<OutputFile> file;
    std::optional<detail::ProgressSchedule> schedule;
    Sha256 digest;
    request.onHead([&](const HttpHead& head) {
        if (head.status != 200) throw HttpFailure(QStringLiteral("다운로드 실패 %1").arg(head.status), url);
        schedule.emplace(head.contentLength);
        file.emplace(destPath);
    });
    request.onChunk([&](const char* data, qsizetype size) {
        file->write(data, size);
        digest.update(data, size_t(size));
        if (auto report = schedule->add(size)) onProgress(*report);
    });
    co_await request.get();
    if (!file) throw NetworkFailure(QStringLiteral("the server sent no response head"), url);
    file->close();
    const QString actual = digest.finishHex();
    log(QStringLiteral("download done bytes=%1 sha256=%2").arg(schedule->received()).arg(actual));
    if (expectedSha256 && expectedSha256->toLower() != actual)
        throw StateFailure(QStringLiteral("sha256 불일치 expected=%1 actual=%2").arg(*expectedSha256, actual));
    co_return destPath;
}

}  // namespace vantle
