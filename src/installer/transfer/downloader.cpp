#include "transfer/downloader.h"

#include <QCoroTimer>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "net/http_client.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/sha256.h"
#include "shared/worker_pool.h"
#include "transfer/byte_ranges.h"
#include "transfer/download_files.h"

namespace vantle {
namespace {

// Writes and hashes the body on a pool thread while the loop thread decrypts the next
// piece: hashing on the loop thread cost a quarter of the throughput. A fixed set of
// buffers, made once, goes round between the two threads: memory stays flat however large
// the archive, and no buffer is allocated (and its pages faulted in) per piece. A file
// resumed from an earlier run has its bytes hashed first, on the same thread, so the
// digest covers the whole archive; the caller waits for that (prefixRead) before it asks
// for more, so the loop thread never blocks on it.
class BodySink {
public:
    explicit BodySink(DownloadFile file) : file_(std::move(file)), size_(file_.initialSize()) {
        for (int i = 0; i < kBuffers; ++i) {
            free_.emplace_back();
            free_.back().reserve(kBufferCapacity);
        }
        pending_ = takeFree();
        startWorker(size_);
    }

    ~BodySink() {  // a failure on the way out: the bytes received so far still reach the file
        try {
            handOver();
        } catch (...) {
        }
        stopping_ = true;  // a prefix still being read back is not waited for
        end();
    }

    // Bytes in the file once everything handed in is written.
    std::int64_t size() const { return size_; }
    // Whether the bytes the file had when it was opened are in the digest (or failed to be).
    bool prefixRead() const { return prefixRead_; }
    bool failed() {
        std::lock_guard lock(mutex_);
        return error_ != nullptr;
    }

    void append(const char* data, qsizetype size) {
        pending_.insert(pending_.end(), data, data + size);
        size_ += size;
        if (qsizetype(pending_.size()) >= kBlock) handOver();
    }

    // Empties the file and starts the digest again: the server sends the archive from zero.
    void restart() {
        handOver();
        end();
        if (error_) std::rethrow_exception(error_);
        file_.truncate();
        size_ = 0;
        startWorker(0);
    }

    // Waits for every byte to be written, closes the file and gives the digest.
    QString finish() {
        handOver();
        end();
        if (error_) std::rethrow_exception(error_);
        file_.close();
        return digest_->finishHex();
    }

private:
    using Buffer = std::vector<char>;
    static constexpr qsizetype kBlock = 512 * 1024;
    // A piece from the client is at most 512 KiB, so a buffer never grows past this.
    static constexpr qsizetype kBufferCapacity = kBlock + 512 * 1024;
    static constexpr int kBuffers = 8;

    void startWorker(std::int64_t prefix) {
        digest_.emplace();
        ended_ = false;
        prefixRead_ = prefix == 0;
        stopping_ = false;
        worker_ = PoolJob([this, prefix] {
            const bool read = hashPrefix(prefix);
            prefixRead_ = true;
            if (read) drain();
        });
    }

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
        worker_.wait();
    }

    void failWith(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        changed_.notify_all();
    }

    // The bytes an earlier run wrote, read back once into the digest.
    bool hashPrefix(std::int64_t prefix) {
        if (prefix == 0) return true;
        try {
            QFile file(file_.path());
            if (!file.open(QIODevice::ReadOnly)) throw FileSystemFailure(file.errorString(), file_.path());
            std::vector<char> buffer(1 << 20);
            for (std::int64_t left = prefix; left > 0 && !stopping_;) {
                const qint64 n = file.read(buffer.data(), std::min<std::int64_t>(left, std::int64_t(buffer.size())));
                if (n <= 0)
                    throw FileSystemFailure(QStringLiteral("cannot read back: ") + file.errorString(), file_.path());
                digest_->update(buffer.data(), size_t(n));
                left -= n;
            }
            return true;
        } catch (...) {
            failWith(std::current_exception());
            return false;
        }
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
                digest_->update(block.data(), block.size());
            } catch (...) {
                failWith(std::current_exception());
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
    std::int64_t size_;
    std::optional<Sha256> digest_;
    Buffer pending_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Buffer> queue_;
    std::vector<Buffer> free_;
    bool ended_ = false;
    std::exception_ptr error_;
    std::atomic<bool> prefixRead_{true};
    std::atomic<bool> stopping_{false};
    PoolJob worker_;
};

// The words a user can act on for a status that may pass.
QString statusWords(long status) {
    if (status >= 500) return QStringLiteral(" (서버 오류, 잠시 후 다시 시도하세요)");
    if (status == 408 || status == 429) return QStringLiteral(" (서버가 바쁨, 잠시 후 다시 시도하세요)");
    return {};
}

FailureCode statusCode(long status) {
    return status >= 500 || status == 408 || status == 429 ? FailureCode::serverError : FailureCode::downloadStatus;
}

// Sleeps, or ends early with CancelledFailure when the token is cancelled meanwhile.
QCoro::Task<> sleepUnlessStopped(std::chrono::milliseconds duration, const Cancellation& cancellation) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        cancellation.check();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        co_await QCoro::sleepFor(std::min(left, std::chrono::milliseconds(50)));
    }
    cancellation.check();
}

[[noreturn]] void refuseLength(const QString& what, std::int64_t size) {
    throw StateFailure(QStringLiteral("아카이브 크기가 manifest 와 다름 (%1, manifest %2 바이트)").arg(what).arg(size),
                       FailureCode::sizeMismatch);
}

// The partial archive an earlier run left, when its validator was kept with it; else
// nothing (and a stale validator goes).
std::optional<DownloadFile> openKept(const ArchiveDownload& archive, std::optional<Validator>& validator) {
    if (archive.validatorFile.isEmpty()) return std::nullopt;
    validator = readValidator(archive.validatorFile);
    if (validator) {
        if (std::optional<DownloadFile> kept = DownloadFile::openExisting(archive.path);
            kept && kept->initialSize() > 0) {
            log(QStringLiteral("[resume] 이전 실행이 받은 %1 바이트부터 이어받음 (%2)")
                    .arg(kept->initialSize())
                    .arg(archive.path));
            return kept;
        }
    }
    validator.reset();
    safeDelete(archive.validatorFile);
    return std::nullopt;
}

}  // namespace

QCoro::Task<> downloadZip(ArchiveDownload archive, DownloadProgressCallback onProgress, HttpSession& session,
                          const Cancellation& cancellation) {
    const NetworkSettings& network = session.settings();
    const QString& url = archive.url;
    log(QStringLiteral("download GET %1 → %2").arg(url, archive.path));
    std::optional<Validator> validator;
    // Declared first so it is destroyed last: the last try's client closes after the file.
    std::unique_ptr<HttpGet> request;
    // Made at the first response that brings the archive (a refusal touches no file), or
    // now for kept bytes, which are read back into the digest before the request.
    std::optional<BodySink> sink;
    if (std::optional<DownloadFile> kept = openKept(archive, validator)) {
        sink.emplace(std::move(*kept));
        while (!sink->prefixRead()) co_await sleepUnlessStopped(std::chrono::milliseconds(20), cancellation);
        if (sink->failed()) {
            log(QStringLiteral("[resume] 이전 실행이 받은 바이트를 읽을 수 없음 — 처음부터 다시 받음"));
            sink.reset();
            validator.reset();
            safeDelete(archive.validatorFile);
        }
    }
    const auto onDisk = [&] { return sink ? sink->size() : 0; };
    std::optional<std::int64_t> total;
    std::optional<ProgressSchedule> schedule;
    bool complete = false;
    std::chrono::milliseconds wait = network.firstRetryPause;
    int slowTries = 0;
    for (int attempt = 1;; ++attempt) {
        // Without a validator nothing on disk can be trusted to continue the same object.
        const std::int64_t offset = validator ? onDisk() : 0;
        try {
            QList<HttpGet::Header> headers;
            if (offset > 0)
                headers << HttpGet::Header{"Range", rangeValue(offset)}
                        << HttpGet::Header{"If-Range", validator->value};
            request = std::make_unique<HttpGet>(url, session, headers);
            schedule.reset();
            request->onHead([&](const HttpHead& head) {
                const bool resumed = offset > 0 && head.status == 206;
                if (resumed) {
                    const std::optional<ContentRange> range =
                        ContentRange::parse(head.header("Content-Range").value_or(QByteArray()));
                    if (!range || range->start != offset)
                        throw NetworkFailure(QStringLiteral("asked from byte %1, answered with \"%2\"")
                                                 .arg(offset)
                                                 .arg(QString::fromLatin1(head.header("Content-Range").value_or(""))),
                                             url, FailureCode::rangeMismatch);
                    if (range->total)
                        total = range->total;
                    else if (head.contentLength)
                        total = offset + *head.contentLength;
                    else
                        total.reset();
                } else if (head.status == 200) {
                    total = head.contentLength;
                } else if (offset > 0 && head.status == 416) {
                    // The kept bytes are already the whole object (a run stopped after its
                    // download): nothing more to fetch, the digest decides the rest.
                    if (ContentRange::unsatisfiedLength(head.header("Content-Range").value_or("")) == offset) {
                        complete = true;
                        return;
                    }
                    throw NetworkFailure(QStringLiteral("the server cannot send from byte %1").arg(offset), url,
                                         FailureCode::rangeMismatch);
                } else {
                    throw HttpFailure(QStringLiteral("다운로드 실패 %1").arg(head.status) + statusWords(head.status),
                                      url, statusCode(head.status));
                }
                // Checked before anything on disk changes.
                if (archive.size && total && *total != *archive.size)
                    refuseLength(QStringLiteral("서버 %1 바이트").arg(*total), *archive.size);
                if (archive.onLength && total) archive.onLength(*total, resumed ? offset : 0);
                if (!resumed) {
                    if (onDisk() > 0)
                        log(QStringLiteral("[resume] 서버가 처음부터 보냄 — %1 바이트를 버리고 새로 받음")
                                .arg(onDisk()));
                    if (sink)
                        sink->restart();
                    else
                        sink.emplace(DownloadFile::create(archive.path));
                    validator = Validator::of(head.header("ETag"), head.header("Last-Modified"));
                    if (!archive.validatorFile.isEmpty()) {
                        if (validator)
                            writeValidator(archive.validatorFile, *validator);
                        else
                            safeDelete(archive.validatorFile);
                    }
                }
                schedule.emplace(total, sink->size());
                if (sink->size() > 0) onProgress(DownloadProgress{sink->size(), total});
            });
            request->onChunk([&](const char* data, qsizetype size) {
                if (complete) return;  // the 416's own body
                if (archive.size && sink->size() + size > *archive.size)
                    refuseLength(QStringLiteral("%1 바이트 넘게 보냄").arg(*archive.size), *archive.size);
                sink->append(data, size);
                if (auto report = schedule->add(size)) onProgress(*report);
            });
            co_await request->get(&cancellation);
            if (complete) {
                log(QStringLiteral("[resume] 이전 실행이 이미 끝까지 받음 — 더 받을 것 없음"));
                onProgress(DownloadProgress{offset, offset});
                break;
            }
            if (!schedule)
                throw NetworkFailure(QStringLiteral("the server sent no response head"), url,
                                     FailureCode::responseHeadMissing);
            break;
        } catch (const Failure& failure) {
            const bool startAfresh = failure.code() == FailureCode::rangeMismatch;
            if ((!startAfresh && !isTransient(failure.code())) || attempt >= network.downloadTries) throw;
            // A server that stops sending or trickles is tried once more (another connection
            // may reach another server), not as often as a dropped connection: each such try
            // costs a minute, and the user should see why within a few.
            const bool slow = failure.code() == FailureCode::stalled || failure.code() == FailureCode::tooSlow;
            if (slow && slowTries++ >= 1) throw;
            if (startAfresh) {
                log(QStringLiteral("[resume] 이어받기를 거절함 — 처음부터 다시 받음"), failure);
                validator.reset();
                continue;
            }
            log(QStringLiteral("[retry] %1 ms 뒤 다시 시도 (%2/%3)")
                    .arg(wait.count())
                    .arg(attempt + 1)
                    .arg(network.downloadTries),
                failure);
        }
        onProgress(DownloadProgress{onDisk(), total, attempt + 1, network.downloadTries});
        co_await sleepUnlessStopped(wait, cancellation);
        wait *= 2;
    }
    const QString actual = sink->finish();
    log(QStringLiteral("download done bytes=%1 sha256=%2").arg(sink->size()).arg(actual));
    if (archive.size && sink->size() != *archive.size)
        refuseLength(QStringLiteral("%1 바이트에서 끝남").arg(sink->size()), *archive.size);
    if (archive.sha256 && archive.sha256->toLower() != actual)
        throw StateFailure(QStringLiteral("sha256 불일치 expected=%1 actual=%2").arg(*archive.sha256, actual),
                           FailureCode::digestMismatch);
}

}  // namespace vantle
