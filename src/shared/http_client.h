// One-shot HTTP GET with a client of its own, driven from the Qt event loop.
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

    // The first field of that name, compared without letter case.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// Connections, TLS sessions and name lookups kept between the requests that are given
// one value: many small requests to one server (the ranges of one archive) set up a few
// connections, not one each, and load the trusted certificates that often. Used on the
// loop's thread only; outlives every HttpGet given it.
class HttpConnections {
public:
    HttpConnections();
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;
    void* handle() const { return share_; }

private:
    void* share_;
};

class HttpGet {
public:
    using Header = QPair<QByteArray, QByteArray>;
    // Called once with the final response's head, before any body byte. May throw to
    // abandon the transfer; the exception then leaves get().
    using HeadHandler = std::function<void(const HttpHead&)>;
    // Called for each body chunk, in order, between two reads. May throw likewise.
    using ChunkHandler = std::function<void(const char* data, qsizetype size)>;

    HttpGet(QString url, const NetworkSettings& settings, QList<Header> headers = {},
            HttpConnections* connections = nullptr);
    ~HttpGet();  // closes the client, dropping any open connection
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
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantle
