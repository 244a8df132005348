// HTTP GETs driven from the Qt event loop, all of one run through one session.
// TLS is always verified (system store, plus the settings' extra CA file when set);
// redirects are followed up to five, and never from https to plain http. A connection
// not set up within the settings' connect limit, or a transfer that receives nothing for
// their stall limit, fails with NetworkFailure "연결이 멈춤 (connection stalled): …"; one
// whose average rate stays under the settings' floor after their grace fails with
// NetworkFailure "다운로드가 너무 느림 …" (FailureCode::tooSlow).
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "shared/release_target.h"

namespace vantle {

class Cancellation;

struct HttpHead {
    long status = 0;
    // The body length the final response declared, when it declared one.
    std::optional<qint64> contentLength;
    // The final response's header fields in the order received (validators such as ETag
    // and Last-Modified, Content-Range), values trimmed.
    QList<QPair<QByteArray, QByteArray>> headers;
    // Whether it came over a connection that carries many requests at once (HTTP/2).
    bool multiplexed = false;

    // The first field of that name, compared without letter case.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// What the session's answers so far tell of the line: the shortest wait from a request
// sent to its first byte (a round trip, with the server's own time), and the best rate one
// body of at least kLineSampleBytes came in at. Absent until measured.
struct LineEstimate {
    std::optional<std::chrono::microseconds> roundTrip;
    std::optional<double> bytesPerSecond;
};
inline constexpr qint64 kLineSampleBytes = 256 * 1024;

// The network context of one run: one transfer engine whose connections, TLS sessions
// and name lookups every request given it shares, so many small requests to one server
// (the ranges of one archive) set up a few connections, not one each, and load the
// trusted certificates that often. Over HTTP/2 (when the settings offer it and the server
// agrees) requests to one server share one connection as streams. Used on the loop's
// thread only; outlives every HttpGet given it.
class HttpSession {
public:
    explicit HttpSession(NetworkSettings settings);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    const NetworkSettings& settings() const;
    LineEstimate line() const;

    class Engine;
    Engine& engine() const { return *engine_; }

private:
    std::unique_ptr<Engine> engine_;
};

class HttpGet {
public:
    using Header = QPair<QByteArray, QByteArray>;
    // Called once with the final response's head, before any body byte. May throw to
    // abandon the transfer; the exception then leaves get().
    using HeadHandler = std::function<void(const HttpHead&)>;
    // Called for each body chunk, in order, between two reads. May throw likewise.
    using ChunkHandler = std::function<void(const char* data, qsizetype size)>;

    HttpGet(QString url, HttpSession& session, QList<Header> headers = {});
    // A lone request, with a session of its own.
    HttpGet(QString url, const NetworkSettings& settings, QList<Header> headers = {});
    ~HttpGet();  // ends the transfer; the session keeps its connections
    HttpGet(const HttpGet&) = delete;
    HttpGet& operator=(const HttpGet&) = delete;

    void onHead(HeadHandler handler);
    void onChunk(ChunkHandler handler);

    // Runs the transfer to its end. Throws what a handler threw, NetworkFailure for
    // transport failures (connection, TLS, redirects, a body that breaks off), or
    // CancelledFailure when the given token is cancelled before or meanwhile.
    QCoro::Task<HttpHead> get(const Cancellation* cancellation = nullptr);

    class Impl;

private:
    std::unique_ptr<HttpSession> own_;  // before impl_: it outlives the transfer
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantle
