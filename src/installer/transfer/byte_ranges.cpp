/*
 * Downloads ranges of one archive concurrently, checks each answer against its request and hands
 * each finished range on in a scratch file. Fetcher::run sends the first range alone, may merge
 * the rest by the line measured so far, then starts workers that draw from rest_ through the
 * shared next_. Body bytes go to the slot's file, then to onRange on the pool, and only then does
 * that slot take another range. A worker's first failure is kept in failure_ and requests halt_;
 * run rethrows it after every worker has ended.
 */
#include "transfer/byte_ranges.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <exception>

#include "net/http_client.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/test_hooks.h"
#include "shared/text.h"
#include "shared/worker_pool.h"

namespace vantle {
namespace {

using Kind = RangeRefusal::Kind;

// The transfers of one fetchRanges, each slot with its scratch file.
class Fetcher {
public:
    Fetcher(HttpSession& session, RangeFetch fetch, const std::vector<ByteRange>& ranges,
            std::function<void(const ByteRange&, int)> onRange, std::function<void(std::int64_t)> onBytes,
            Cancellation& halt)
        : session_(session),
          fetch_(std::move(fetch)),
          ranges_(ranges),
          onRange_(std::move(onRange)),
          onBytes_(std::move(onBytes)),
          halt_(halt) {}

    // scratch_ holds only files this fetch created, so its size tells which names to remove; a
    // name whose creation failed is left alone.
    ~Fetcher() {
        for (const int fd : scratch_) ::close(fd);
        for (int slot = 0; slot < int(scratch_.size()); ++slot)
            ::unlinkat(fetch_.scratchFd, scratchName(slot).constData(), 0);
    }

    QCoro::Task<int> run() {
        if (ranges_.empty()) co_return 0;
        // The first alone: a server that answers it whole costs one request, not many; its
        // answer also tells whether the connection carries many at once.
        addScratch();
        // No worker runs yet, so a failure here leaves run directly instead of going through
        // failure_.
        co_await one(ranges_.front(), scratch_.front());
        requests_ = 1;
        pausePoint("delta-ranges");
        // Read once, after the first answer has set multiplexed_; the floor of 1 keeps a worker
        // even if the setting is 0.
        const int wanted = std::max(1, multiplexed_ ? fetch_.inFlightMultiplexed : fetch_.inFlight);
        rest_.assign(ranges_.begin() + 1, ranges_.end());
        // Merging comes before the slots are counted, so no scratch file is made for a range that
        // was merged away.
        mergeForLine(wanted);
        // With wanted at 8, 20 ranges get 8 slots and 5 get 5. With none left there is still one
        // slot, whose worker ends at once.
        const int slots = int(std::clamp<std::size_t>(rest_.size(), 1, std::size_t(wanted)));
        while (int(scratch_.size()) < slots) addScratch();
        std::vector<QCoro::Task<>> workers;
        // A QCoro task starts when it is called, so the workers are already under way before the
        // first is awaited.
        for (int slot = 0; slot < slots; ++slot) workers.push_back(worker(slot));
        // All are awaited before any rethrow: the workers use this object's members, which must
        // outlive them.
        for (QCoro::Task<>& worker : workers) co_await std::move(worker);
        if (failure_) std::rethrow_exception(failure_);
        co_return requests_;
    }

private:
    QByteArray scratchName(int slot) const { return fetch_.scratchPrefix + QByteArray::number(slot); }

    void addScratch() {
        const int slot = int(scratch_.size());
        // O_EXCL and O_NOFOLLOW make an existing file or link of that name an error, so nothing
        // already there is overwritten.
        const int fd = ::openat(fetch_.scratchFd, scratchName(slot).constData(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw FileSystemFailure(QStringLiteral("cannot create"),
                                    fetch_.scratchDir + QLatin1Char('/') + QFile::decodeName(scratchName(slot)));
        scratch_.push_back(fd);
    }

    // The rest merged where the line, as the session measured it so far (the file index,
    // the first range), makes a round trip cost more than the bytes between.
    void mergeForLine(int inFlight) {
        // Merging needs at least two ranges and a length limit above 0.
        if (fetch_.maxMergedLength <= 0 || rest_.size() < 2) return;
        const LineEstimate line = session_.line();
        const std::optional<std::int64_t> gap = worthwhileGap(line, inFlight);
        if (!gap) return;
        const std::size_t before = rest_.size();
        rest_ = mergeNeighbours(rest_, *gap, fetch_.maxMergedLength);
        log(QStringLiteral("[delta] 왕복 %1ms, %2/s, 동시 %3개 — 사이가 %4 이하인 범위를 합침: %5개 → %6개")
                .arg(double(line.roundTrip->count()) / 1000.0, 0, 'f', 1)
                .arg(fmtBytes(std::int64_t(*line.bytesPerSecond)))
                .arg(inFlight)
                .arg(fmtBytes(*gap))
                .arg(before)
                .arg(rest_.size()));
    }

    // Catches whatever a transfer throws, so awaiting a worker does not throw and run gets to wait
    // for the others.
    QCoro::Task<> worker(int slot) {
        while (!failure_ && !halt_.requested() && next_ < rest_.size()) {
            // Nothing is awaited between the bounds check and this step, so two workers cannot
            // take the same range. The reference stays valid because rest_ is not changed once
            // workers run.
            const ByteRange& range = rest_[next_++];
            ++requests_;
            try {
                co_await one(range, scratch_[std::size_t(slot)]);
            } catch (...) {
                // Only the first failure is kept; later ones may merely follow from the halt it
                // requested.
                if (!failure_) failure_ = std::current_exception();
                halt_.request();  // the other transfers stop too
            }
        }
    }

    QCoro::Task<> one(const ByteRange& range, int fd) {
        // The slot's file is reused: after a 100-byte range, a 40-byte one would otherwise leave
        // 60 old bytes behind it. The seek is needed because truncating does not move the
        // descriptor's offset.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            throw FileSystemFailure(QStringLiteral("cannot write"), fetch_.scratchDir);
        // HTTP range ends are inclusive: start 100 with length 50 ends at 149.
        const std::int64_t last = range.start + range.length - 1;
        HttpGet get(fetch_.url, session_, {{"Range", rangeValue(range.start, range.length)}});
        std::int64_t written = 0;
        get.onHead([&](const HttpHead& head) {
            multiplexed_ = head.multiplexed;
            if (head.status == 200)
                throw RangeRefusal(Kind::wholeAnswer, QStringLiteral("서버가 범위 요청에 전체 응답 (200) 으로 답함"));
            if (head.status != 206)
                throw RangeRefusal(Kind::status, QStringLiteral("범위 요청에 %1 응답").arg(head.status));
            const QByteArray answered = head.header("Content-Range").value_or(QByteArray());
            const std::optional<ContentRange> parsed = ContentRange::parse(answered);
            // Both ends must match exactly, so a shorter part of the range is refused too. A total
            // of "*" parses as absent and is not compared.
            if (!parsed || parsed->start != range.start || parsed->end != last ||
                (parsed->total && *parsed->total != fetch_.archiveSize))
                throw RangeRefusal(Kind::mismatch, QStringLiteral("범위 응답이 요청과 다름: bytes=%1-%2 에 \"%3\"")
                                                       .arg(range.start)
                                                       .arg(last)
                                                       .arg(QString::fromLatin1(answered)));
        });
        get.onChunk([&](const char* data, qsizetype size) {
            // Checked before writing, so the scratch file never grows past the range.
            if (written + size > range.length)
                throw RangeRefusal(Kind::tooLong, QStringLiteral("범위 응답이 요청보다 김"));
            if (!writeAll(fd, data, size)) throw FileSystemFailure(QStringLiteral("cannot write"), fetch_.scratchDir);
            written += size;
            if (onBytes_) onBytes_(size);
        });
        co_await get.get(&halt_);
        // The chunk check rules out a longer body, so a difference here means too few bytes.
        if (written != range.length) throw RangeRefusal(Kind::tooShort, QStringLiteral("범위 응답이 중간에 끝남"));
        // Unpacking and hashing off the loop; this slot's next request waits for it.
        co_await runOnPool([&] { onRange_(range, fd); }, halt_);
    }

    HttpSession& session_;
    const RangeFetch fetch_;
    const std::vector<ByteRange>& ranges_;
    const std::function<void(const ByteRange&, int)> onRange_;
    const std::function<void(std::int64_t)> onBytes_;
    Cancellation& halt_;
    // One descriptor per slot, indexed by slot number and closed by the destructor.
    std::vector<int> scratch_;
    std::vector<ByteRange> rest_;  // after the first
    std::size_t next_ = 0;         // in rest_
    // Counts requests begun, so one that failed in a worker is included.
    int requests_ = 0;
    bool multiplexed_ = false;
    std::exception_ptr failure_;
};

}  // namespace

std::optional<ContentRange> ContentRange::parse(const QByteArray& value) {
    // At most 18 digits keeps each number within a signed 64-bit integer, so the conversions
    // cannot overflow.
    static const QRegularExpression form(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value.trimmed()));
    if (!match.hasMatch()) return std::nullopt;
    ContentRange range{match.captured(1).toLongLong(), match.captured(2).toLongLong(), std::nullopt};
    if (match.captured(3) != QStringLiteral("*")) range.total = match.captured(3).toLongLong();
    // The end is inclusive and must lie below the total: "bytes 0-99/100" passes, "bytes
    // 0-100/100" and "bytes 5-4/100" do not.
    if (range.end < range.start || (range.total && range.end >= *range.total)) return std::nullopt;
    return range;
}

std::optional<std::int64_t> ContentRange::unsatisfiedLength(const QByteArray& value) {
    static const QRegularExpression form(QStringLiteral("^bytes \\*/(\\d{1,18})$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value.trimmed()));
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toLongLong();
}

// A given length must be at least 1, or the end would fall before the start. 100 with length 50
// gives "bytes=100-149"; without a length, "bytes=100-".
QByteArray rangeValue(std::int64_t start, std::optional<std::int64_t> length) {
    QByteArray value = "bytes=" + QByteArray::number(start) + '-';
    if (length) value += QByteArray::number(start + *length - 1);
    return value;
}

std::optional<std::int64_t> worthwhileGap(const LineEstimate& line, int inFlight) {
    if (!line.roundTrip || !line.bytesPerSecond || inFlight < 1) return std::nullopt;
    const double seconds = double(line.roundTrip->count()) / 1e6;
    // At 10,000,000 bytes a second and a 50 ms round trip the line carries 500,000 bytes; shared
    // by 8 requests, that makes a gap of 62,500.
    return std::int64_t(*line.bytesPerSecond * seconds / double(inFlight));
}

std::vector<ByteRange> mergeNeighbours(const std::vector<ByteRange>& ranges, std::int64_t gap, std::int64_t maxLength) {
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        if (!merged.empty()) {
            ByteRange& last = merged.back();
            const std::int64_t end = std::max(last.start + last.length, range.start + range.length);
            // Measured from the range as merged so far, so a chain of neighbours can grow until
            // maxLength stops it. With a gap of 10, 0–99 and 105–154 become one range of 155
            // bytes, the 5 between included. A single range already over maxLength is kept as it
            // is.
            if (range.start - (last.start + last.length) <= gap && end - last.start <= maxLength) {
                last.length = end - last.start;
                last.entries.insert(last.entries.end(), range.entries.begin(), range.entries.end());
                continue;
            }
        }
        merged.push_back(range);
    }
    return merged;
}

QCoro::Task<int> fetchRanges(HttpSession& session, RangeFetch fetch, const std::vector<ByteRange>& ranges,
                             std::function<void(const ByteRange&, int fd)> onRange,
                             std::function<void(std::int64_t)> onBytes, Cancellation& halt) {
    // Lives in this coroutine's frame, so its files are removed on success and on a throw alike.
    // It keeps references to session, ranges and halt, which the caller must keep alive until the
    // await ends.
    Fetcher fetcher(session, std::move(fetch), ranges, std::move(onRange), std::move(onBytes), halt);
    co_return co_await fetcher.run();
}

}  // namespace vantle
