// Parts of an archive fetched by single-range requests, and what an answer must say to be
// taken. Never several ranges in one request: object stores answer that with the whole
// object.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantle {

class Cancellation;
class HttpSession;
struct LineEstimate;

// A Content-Range value "bytes START-END/TOTAL" (TOTAL may be "*").
struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::optional<std::int64_t> total;
    // Absent when the value is not of that form or its numbers do not fit together.
    static std::optional<ContentRange> parse(const QByteArray& value);
    // The length in a 416 answer's "bytes */LENGTH"; absent for anything else.
    static std::optional<std::int64_t> unsatisfiedLength(const QByteArray& value);
};

// The Range value asking for length bytes from start ("bytes=START-END"), or, without a
// length, for everything from start ("bytes=START-").
QByteArray rangeValue(std::int64_t start, std::optional<std::int64_t> length = std::nullopt);

// One request's worth of an archive: from start, length bytes, holding the data of
// entries (their positions in the caller's list, by offset).
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::vector<std::size_t> entries;
};

struct RangeFetch {
    QString url;
    std::int64_t archiveSize = 0;  // the total every answer must name, when it names one
    QString scratchDir;            // a folder of the caller's own, for one scratch file a slot
    int scratchFd = -1;            // that folder, open: the files are made in it by descriptor
    // The scratch files' names, before their slot's number: two fetches at once into one
    // folder need names of their own.
    QByteArray scratchPrefix = ".range-";
    // Ranges asked at once after the first: many streams on one HTTP/2 connection; over
    // HTTP/1.1 one request a connection, so fewer (each a connection of its own).
    int inFlightMultiplexed = 64;
    int inFlight = 8;
    // Above 0: once the first answer is in, neighbours are merged further where the line
    // as measured makes a request dearer than the bytes between (worthwhileGap), up to
    // this length a range. 0: the ranges as given.
    std::int64_t maxMergedLength = 0;
};

// The longest gap between two ranges worth fetching rather than asking again: what the
// line carries, shared by inFlight requests, while one request waits its round trip.
// Absent while the session has not measured both.
std::optional<std::int64_t> worthwhileGap(const LineEstimate& line, int inFlight);

// ranges (in order of start, not overlapping) with neighbours at most gap apart merged, a
// merged range no longer than maxLength; each keeps its entries, in order.
std::vector<ByteRange> mergeNeighbours(const std::vector<ByteRange>& ranges, std::int64_t gap, std::int64_t maxLength);

// An answer that is not the range asked: not a failure of the transfer, a server that
// cannot serve ranges (or serves them wrong). What that means is the caller's.
class RangeRefusal : public std::exception {
public:
    enum class Kind {
        wholeAnswer,  // the whole object (200) came back
        status,       // another status than 206
        mismatch,     // a Content-Range other than the one asked
        tooLong,      // the body runs past the range's length
        tooShort,     // the body ends short of it
    };
    RangeRefusal(Kind kind, QString text) : kind_(kind), text_(std::move(text)), what_(text_.toStdString()) {}
    Kind kind() const { return kind_; }
    // In the log's words.
    const QString& text() const { return text_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    Kind kind_;
    QString text_;
    std::string what_;
};

// Fetches every range of fetch.url over the session: the first alone, so a server that
// ignores Range costs one request, then (merged further by the line, as fetch says) up to
// fetch.inFlightMultiplexed at a time when the first came over HTTP/2, else
// fetch.inFlight. Each answer must
// be 206 with exactly the range asked (and the archive's size as its total) and exactly
// its bytes; it is written to its slot's scratch file (0600, made here and removed on
// every way out) and, once complete, handed to onRange on a pool thread with that file,
// which holds the range's bytes from offset 0 until onRange returns (several ranges' calls
// may run at once, each with its own file). onBytes is told
// each body chunk's length. On the first failure halt is requested, so the other
// transfers stop, and that failure leaves the await once they have. Gives the number of
// requests made.
// Halt requested from outside stops the transfers and ends the await early, without a
// failure of its own: the caller knows why.
// Throws RangeRefusal for an answer that is not the range asked, the transport's
// NetworkFailure, FileSystemFailure or what onRange threw.
QCoro::Task<int> fetchRanges(HttpSession& session, RangeFetch fetch, const std::vector<ByteRange>& ranges,
                             std::function<void(const ByteRange&, int fd)> onRange,
                             std::function<void(std::int64_t)> onBytes, Cancellation& halt);

}  // namespace vantle
