#include "installer/downloader.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "installer/download_files.h"
#include "installer/downloader_p.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/http_client.h"
#include "shared/logger.h"
#include "shared/sha256.h"

namespace vantle {
namespace {

constexpr std::int64_t kReportEvery = 1'048'576;

// Writes and hashes the body on a second core while the loop thread decrypts the next
// piece: hashing on the loop thread cost a quarter of the throughput. A fixed set of
// buffers, made once, goes round between the two threads: memory stays flat however large
// the archive, and no buffer is allocated (and its pages faulted in) per piece.
class BodySink {
public:
    explicit BodySink(const QString& path) : file_(DownloadFile::create(path)) {
        for (int i = 0; i < kBuffers; ++i) {
            free_.emplace_back();
            free_.back().reserve(kBufferCapacity);
        }
        pending_ = takeFree();
        worker_ = std::thread([this] { drain(); });
    }

    ~BodySink() {  // a failure on the way out: the bytes received so far still reach the file
        try {
            handOver();
        } catch (...) {
        }
        end();
    }

    void append(const char* data, qsizetype size) {
        pending_.insert(pending_.end(), data, data + size);
        if (qsizetype(pending_.size()) >= kBlock) handOver();
    }

    // Waits for every byte to be written, closes the file and gives the digest.
    QString finish() {
        handOver();
        end();
        if (error_) std::rethrow_exception(error_);
        file_.close();
        return digest_.finishHex();
    }

private:
    using Buffer = std::vector<char>;
    static constexpr qsizetype kBlock = 512 * 1024;
    // A piece from the client is at most 512 KiB, so a buffer never grows past this.
    static constexpr qsizetype kBufferCapacity = kBlock + 512 * 1024;
    static constexpr int kBuffers = 8;

    Buffer takeFree() {
        Buffer buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }

    void handOver() {
        if (pending_.empty()) return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !free_.empty() || error_; });
        if (error_) std::rethrow_exception(error_);
        queue_.push_back(std::move(pending_));
        pending_ = takeFree();
        lock.unlock();
        changed_.notify_all();
    }

    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void drain() {
        for (;;) {
            Buffer block;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
                if (queue_.empty()) return;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                file_.write(block.data(), qsizetype(block.size()));
                digest_.update(block.data(), block.size());
            } catch (...) {
                std::lock_guard lock(mutex_);
                error_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            block.clear();  // keeps its capacity
            {
                std::lock_guard lock(mutex_);
                free_.push_back(std::move(block));
            }
            changed_.notify_all();
        }
    }

    DownloadFile file_;
    Sha256 digest_;
    Buffer pending_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Buffer> queue_;
    std::vector<Buffer> free_;
    bool ended_ = false;
    std::exception_ptr error_;
    std::thread worker_;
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

QCoro::Task<> downloadZip(QString url, QString destPath, std::optional<QString> expectedSha256,
                          DownloadProgressCallback onProgress, const NetworkSettings& network,
                          const Cancellation& cancellation) {
    log(QStringLiteral("download GET %1 → %2").arg(url, destPath));
    // Declared first so it is destroyed last: the client closes after the file.
    HttpGet request(url, network);
    std::optional<BodySink> sink;
    std::optional<detail::ProgressSchedule> schedule;
    request.onHead([&](const HttpHead& head) {
        if (head.status != 200)
            throw HttpFailure(QStringLiteral("다운로드 실패 %1").arg(head.status), url, FailureCode::downloadStatus);
        schedule.emplace(head.contentLength);
        sink.emplace(destPath);
    });
    request.onChunk([&](const char* data, qsizetype size) {
        sink->append(data, size);
        if (auto report = schedule->add(size)) onProgress(*report);
    });
    co_await request.get(&cancellation);
    if (!sink)
        throw NetworkFailure(QStringLiteral("the server sent no response head"), url, FailureCode::responseHeadMissing);
    const QString actual = sink->finish();
    log(QStringLiteral("download done bytes=%1 sha256=%2").arg(schedule->received()).arg(actual));
    if (expectedSha256 && expectedSha256->toLower() != actual)
        throw StateFailure(QStringLiteral("sha256 불일치 expected=%1 actual=%2").arg(*expectedSha256, actual),
                           FailureCode::digestMismatch);
}

}  // namespace vantle
