// Loopback servers for tests: nginx serving a bucket folder, a scripted HTTPS fault
// server for what nginx will not do, a CONNECT proxy and an S3 store. All listen on 127.0.0.1 only, are started
// and stopped by the test that owns them, and every wait is bounded.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

class QTcpServer;
class QSslSocket;

namespace vantle::test {

// A free loopback port, found by binding to port 0.
quint16 freeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port.
bool portAccepts(quint16 port);

// nginx serving <root> as https://127.0.0.1:<port>/bucket/ with the test CA's certificate;
// a root of "http://127.0.0.1:<port>/<bucket>/" fronts a LoopbackS3 bucket instead.
class NginxBucket {
public:
    explicit NginxBucket(QString root, quint16 port = 0);
    ~NginxBucket();
    QString baseUrl() const;  // https://127.0.0.1:<port>/bucket
    quint16 port() const { return port_; }
    // nginx's log of the requests served, in its combined format.
    QString accessLog() const;

private:
    QString root_;
    quint16 port_;
    QTemporaryDir work_;
    QProcess process_;
};

// tinyproxy on 127.0.0.1:<port>, tunnelling CONNECT only to the given port (any other
// is answered 403); with a user and password, only to a request that gives them (else
// 407). Its log says which tunnels it made.
class LoopbackProxy {
public:
    explicit LoopbackProxy(quint16 allowedConnectPort, const QString& user = {}, const QString& password = {});
    ~LoopbackProxy();
    QString url() const;  // http://127.0.0.1:<port>
    QByteArray log() const;

private:
    quint16 port_;
    QTemporaryDir work_;
    QProcess process_;
};

// moto_server on 127.0.0.1:<port>, an S3 store. With checkSignatures it checks every
// request's signature against an access key made for the test (its IAM is set up with
// the first requests, which it lets through unsigned); without, anyone may read, as a
// public bucket behind a CDN. Absent moto_server, available() is false.
class LoopbackS3 {
public:
    explicit LoopbackS3(bool checkSignatures = true);
    ~LoopbackS3();
    static bool available();
    QString endpoint() const;  // http://127.0.0.1:<port>
    quint16 port() const { return port_; }
    QByteArray accessKeyId() const { return accessKeyId_; }
    QByteArray secretAccessKey() const { return secretAccessKey_; }
    // Sets AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY to this store's key.
    void exportCredentials() const;
    // Makes a bucket; throws when the store refuses. A public one lets anyone read its
    // objects, as a bucket behind a CDN does.
    void createBucket(const QString& name, bool publicRead = false) const;
    // Refuses the key's user the S3 action ("s3:AbortMultipartUpload") until allowAll();
    // with signatures checked only.
    void refuse(const QString& action) const;
    void allowAll() const;

private:
    void start(bool checkSignatures);
    quint16 port_ = 0;
    QProcess process_;
    QByteArray accessKeyId_ = "AKIAEXAMPLEEXAMPLE00";
    QByteArray secretAccessKey_ = "not-checked";
};

struct FaultResponse {
    int status = 200;
    QByteArray body;
    bool declareLength = true;
    qint64 declaredLength = -1;  // -1: the body's own length
    int chunkSize = 0;           // 0: the body at once
    int chunkDelayMs = 0;
    QList<QPair<QByteArray, QByteArray>> headers{};
    bool silent = false;  // read the request, then never answer
    qint64 burst = 0;     // the body's first this many bytes at once, then the chunks
};

struct FaultRequest {
    QByteArray target;  // path and query
    QList<QPair<QByteArray, QByteArray>> headers{};
    QByteArray header(const QByteArray& name) const;
};

// An origin holding one object, answering ranges as nginx does (206 for "bytes=A-" or "bytes=A-B"
// while If-Range matches its ETag, else the whole object with 200) unless told to ignore
// them, and cutting the connection after `cutAfter` bytes of each of its first `cuts`
// answers. Counts the object's bytes it served.
struct ObjectOrigin {
    QByteArray body;
    QByteArray etag = "\"v1\"";
    bool honoursRange = true;
    int cuts = 0;
    qint64 cutAfter = 0;
    qint64 served = 0;

    FaultResponse answer(const FaultRequest& request);
};

class FaultServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<FaultResponse(const FaultRequest&)>;
    // With trusted = false the server presents a certificate from a CA nobody trusts;
    // port 0 picks a free one.
    explicit FaultServer(Handler handler, bool trusted = true, quint16 port = 0);
    ~FaultServer() override;
    QString url(const QString& path) const;  // https://127.0.0.1:<port><path>
    quint16 port() const;
    const QList<FaultRequest>& requests() const { return requests_; }
    // The most connections it held open at once.
    int mostAtOnce() const { return mostAtOnce_; }
    void setHandler(Handler handler) { handler_ = std::move(handler); }

private:
    void serve(QSslSocket* socket);
    Handler handler_;
    bool trusted_;
    std::unique_ptr<QTcpServer> server_;
    QList<FaultRequest> requests_;
    int open_ = 0;
    int mostAtOnce_ = 0;
};

}  // namespace vantle::test
