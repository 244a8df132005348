/*
 * Runs servers that tests talk to on loopback: some as child processes, one as an HTTPS server
 * inside the test process. The child-process classes share one path: take a port, start the
 * program, poll that port until it accepts or throw, and stop the process in the destructor. The
 * S3 store also sets up a key with curl calls, and its later calls are signed with that key. The
 * in-process server parses one request per connection, asks its handler for a response and sends
 * it in timed pieces. ObjectOrigin computes such responses for one object, with ranges and cut
 * transfers.
 */
#include "support/servers.h"

#include <signal.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <stdexcept>

#include "support/child_lifetime.h"
#include "support/scratch.h"

namespace vantle::test {

// Port 0 lets the system choose. The probe stops listening when it goes out of scope, which frees
// the number for the server but also leaves it unreserved until that server binds.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no free loopback port");
    return probe.serverPort();
}

bool portAccepts(quint16 port) {
    // The probe connection closes when the socket leaves scope, so the server sees a connection
    // that carries no request.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

namespace {

// Starts a server and waits (bounded) until it accepts on port; else kills it and throws
// with its output and what more tells.
void startServer(QProcess& process, const QString& program, const QStringList& arguments, quint16 port,
                 const char* name, int limitMs, const std::function<std::string()>& more = {}) {
    endWithThisProcess(process);
    // With both channels merged, the single readAll() in the failure message holds standard output
    // and standard error in order.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // One deadline spans all rounds. A round takes at most about 220 ms (200 for the probe, 20 for
    // the pause), so a timeout is noticed soon after the limit.
    const QDeadlineTimer deadline(limitMs);
    while (!portAccepts(port)) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning) {
            // The callers are constructors or run inside one; when a constructor throws, its
            // destructor does not run, so the process has to be ended here. The wait also collects
            // the output still in the pipe, before readAll() takes it.
            process.kill();
            process.waitForFinished(2000);
            throw std::runtime_error(std::string(name) + " did not start: " + process.readAll().toStdString() +
                                     (more ? more() : std::string()));
        }
        QThread::msleep(20);
    }
}

}  // namespace

NginxBucket::NginxBucket(QString root, quint16 port) : root_(std::move(root)), port_(port ? port : freeLoopbackPort()) {
    // startServer counts any listener on the port as success, so a foreign server already there
    // would pass for nginx. This check has to come before the start.
    if (portAccepts(port_)) throw std::runtime_error("port " + std::to_string(port_) + " is already in use");
    const QString dir = work_.path();
    // The script gets the root, the port, the certificate folder and the scratch folder in this
    // order. The failure message also takes in error.log from the scratch folder.
    startServer(process_, QStringLiteral("bash"),
                {QStringLiteral(VANTLE_SOURCE_DIR "/tests/support/nginx_bucket.sh"), root_, QString::number(port_),
                 QStringLiteral(VANTLE_TEST_PKI_DIR), dir},
                port_, "nginx", 10'000, [dir] { return readFile(dir + QStringLiteral("/error.log")).toStdString(); });
}

// The process is stopped before the members go, so its scratch folder still exists while it shuts
// down.
NginxBucket::~NginxBucket() { stopProcess(process_); }

QString NginxBucket::accessLog() const { return work_.path() + QStringLiteral("/access.log"); }

QString NginxBucket::baseUrl() const { return QStringLiteral("https://127.0.0.1:%1/bucket").arg(port_); }

LoopbackProxy::LoopbackProxy(quint16 allowedConnectPort, const QString& user, const QString& password)
    : port_(freeLoopbackPort()) {
    const QString dir = work_.path();
    // An empty user leaves the line out, whatever the password is. The two-argument arg() fills
    // both places in one pass, so a "%2" inside the user name is kept as it stands.
    const QString auth = user.isEmpty() ? QString() : QStringLiteral("BasicAuth %1 %2\n").arg(user, password);
    // The auth line is joined on after the placeholders are filled, so a percent sign in a
    // password is not taken for one.
    writeFile(dir + QStringLiteral("/tinyproxy.conf"),
              (QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                              "ConnectPort %2\nLogFile \"%3/tinyproxy.log\"\nLogLevel Connect\n")
                   .arg(port_)
                   .arg(allowedConnectPort)
                   .arg(dir) +
               auth)
                  .toUtf8());
    // -d keeps tinyproxy in the foreground, so process_ is the server itself and stopping it stops
    // the proxy.
    startServer(process_, QStringLiteral("tinyproxy"),
                {QStringLiteral("-d"), QStringLiteral("-c"), dir + QStringLiteral("/tinyproxy.conf")}, port_,
                "tinyproxy", 10'000);
}

LoopbackProxy::~LoopbackProxy() { stopProcess(process_); }

QString LoopbackProxy::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

// Reads the file afresh on each call. A log that cannot be opened gives the same empty result as
// an empty log.
QByteArray LoopbackProxy::log() const {
    QFile file(work_.path() + QStringLiteral("/tinyproxy.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace {

// A request to the store signed by curl as service ("s3", "iam") with user's key; gives
// the answer's body, throws when it fails.
QByteArray curlSigned(const char* service, const QByteArray& user, const QStringList& arguments) {
    QProcess curl;
    // -f turns an HTTP status of 400 or more into a non-zero exit code, and -S still prints the
    // error that -s would hide. curl's own 20-second limit lies below the 30 seconds waited here,
    // so a slow store is reported by curl itself.
    curl.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-sSf"), QStringLiteral("--max-time"), QStringLiteral("20"),
                           QStringLiteral("--aws-sigv4"), QStringLiteral("aws:amz:us-east-1:") + QLatin1String(service),
                           QStringLiteral("--user"), QString::fromLatin1(user)} +
                   arguments);
    // waitForFinished() is also false when curl could not be started. The message repeats the
    // caller's arguments but not the --user pair, which keeps the secret out of test output.
    if (!curl.waitForFinished(30'000) || curl.exitCode() != 0)
        throw std::runtime_error("request to the S3 store failed: " + arguments.join(QLatin1Char(' ')).toStdString() +
                                 ": " + curl.readAllStandardError().toStdString());
    return curl.readAllStandardOutput();
}

// One IAM call signed with user's key; the store's first three need none ("setup:setup"
// only routes them to IAM).
QByteArray iamCall(quint16 port, const QString& form, const QByteArray& user = "setup:setup") {
    // -d makes this a POST and sends the form as given, so callers percent-encode values that hold
    // reserved characters.
    return curlSigned("iam", user,
                      {QStringLiteral("http://127.0.0.1:%1/").arg(port), QStringLiteral("-d"),
                       form + QStringLiteral("&Version=2010-05-08")});
}

// Takes the first element of that name, written without attributes; a missing tag gives an empty
// result. For "<AccessKeyId>AB</AccessKeyId>" start is 0 and end is 15, so the text begins at 0 +
// 11 + 2 = 13 and has 15 - 0 - 11 - 2 = 2 characters.
QByteArray xmlText(const QByteArray& xml, const QByteArray& element) {
    const qsizetype start = xml.indexOf("<" + element + ">");
    const qsizetype end = xml.indexOf("</" + element + ">");
    if (start < 0 || end < 0) return {};
    return xml.mid(start + element.size() + 2, end - start - element.size() - 2);
}

}  // namespace

bool LoopbackS3::available() { return !QStandardPaths::findExecutable(QStringLiteral("moto_server")).isEmpty(); }

LoopbackS3::LoopbackS3(bool checkSignatures) {
    // A store that does not take its first requests as the key's setup (once seen under a
    // loaded parallel run: the first IAM call answered 400, cause unknown) is replaced by
    // one on another port; three tries, then the last failure with the store's output.
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            start(checkSignatures);
            return;
        } catch (const std::exception& error) {
            failure = error.what() + std::string("\nmoto_server said: ") + process_.readAll().toStdString();
            // The next try starts the same QProcess object, which refuses to start while it still
            // runs. After the last try this is also the only cleanup, as the destructor does not
            // run for a constructor that throws.
            stopProcess(process_);
        }
    }
    throw std::runtime_error(failure);
}

void LoopbackS3::start(bool checkSignatures) {
    // Chosen anew on each call, which is how a retry gets another port.
    port_ = freeLoopbackPort();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Three calls set up the key; every later request must be signed with it.
    if (checkSignatures) environment.insert(QStringLiteral("INITIAL_NO_AUTH_ACTION_COUNT"), QStringLiteral("3"));
    process_.setProcessEnvironment(environment);
    startServer(process_, QStringLiteral("moto_server"),
                {QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port_)},
                port_, "moto_server", 30'000);
    // The key fields then keep their initial values, and createBucket still signs with them.
    if (!checkSignatures) return;
    iamCall(port_, QStringLiteral("Action=CreateUser&UserName=publisher"));
    // This policy is named "all", apart from the "refused" one that refuse() adds and allowAll()
    // deletes, so the general permission stays in place throughout. The JSON is percent-encoded
    // because it travels as a form value.
    iamCall(port_,
            QStringLiteral("Action=PutUserPolicy&UserName=publisher&PolicyName=all&PolicyDocument=") +
                QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral(
                    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})"))));
    const QByteArray key = iamCall(port_, QStringLiteral("Action=CreateAccessKey&UserName=publisher"));
    accessKeyId_ = xmlText(key, "AccessKeyId");
    secretAccessKey_ = xmlText(key, "SecretAccessKey");
    // Thrown inside the constructor's loop, so an answer without a key leads to another try with a
    // new store.
    if (accessKeyId_.isEmpty() || secretAccessKey_.isEmpty())
        throw std::runtime_error("moto_server made no access key: " + key.toStdString());
}

LoopbackS3::~LoopbackS3() { stopProcess(process_); }

QString LoopbackS3::endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

// Changes the environment of the whole process, and the values stay after the store is gone. A
// session token inherited from outside would belong to some other key, so it is removed.
void LoopbackS3::exportCredentials() const {
    qputenv("AWS_ACCESS_KEY_ID", accessKeyId_);
    qputenv("AWS_SECRET_ACCESS_KEY", secretAccessKey_);
    qunsetenv("AWS_SESSION_TOKEN");
}

void LoopbackS3::createBucket(const QString& name, bool publicRead) const {
    const QString emptyDigest =
        QStringLiteral("x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A refusal by the store makes curl exit non-zero, and curlSigned throws.
    curlSigned("s3", accessKeyId_ + ':' + secretAccessKey_,
               {QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"), emptyDigest,
                endpoint() + QLatin1Char('/') + name});
    if (!publicRead) return;
    const QByteArray policy =
        QStringLiteral(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*",)"
                       R"("Action":"s3:GetObject","Resource":"arn:aws:s3:::%1/*"}]})")
            .arg(name)
            .toUtf8();
    // The digest has to cover exactly the bytes sent, hence --data-binary. The policy starts with
    // "{", so curl takes it as the data itself; a leading "@" would name a file. "?policy="
    // addresses the bucket's policy instead of the bucket.
    curlSigned("s3", accessKeyId_ + ':' + secretAccessKey_,
               {QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                QStringLiteral("x-amz-content-sha256: ") +
                    QString::fromLatin1(QCryptographicHash::hash(policy, QCryptographicHash::Sha256).toHex()),
                QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                QString::fromUtf8(policy), endpoint() + QLatin1Char('/') + name + QStringLiteral("?policy=")});
}

// In IAM an explicit Deny wins over the Allow of the "all" policy. The policy name is fixed, so a
// second call replaces the first and one action at a time is refused.
void LoopbackS3::refuse(const QString& action) const {
    const QString policy =
        QStringLiteral(R"({"Version":"2012-10-17","Statement":[{"Effect":"Deny","Action":"%1","Resource":"*"}]})")
            .arg(action);
    iamCall(port_,
            QStringLiteral("Action=PutUserPolicy&UserName=publisher&PolicyName=refused&PolicyDocument=") +
                QString::fromLatin1(QUrl::toPercentEncoding(policy)),
            accessKeyId_ + ':' + secretAccessKey_);
}

void LoopbackS3::allowAll() const {
    iamCall(port_, QStringLiteral("Action=DeleteUserPolicy&UserName=publisher&PolicyName=refused"),
            accessKeyId_ + ':' + secretAccessKey_);
}

// Of repeated headers the first one counts. A missing header and one with an empty value look the
// same to the caller.
QByteArray FaultRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

namespace {

// Codes not listed, such as ObjectOrigin's 416, get the filler "Status"; HTTP clients go by the
// number.
QByteArray reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Writes a response piece by piece, each piece only after the previous one has left.
class ResponseWriter : public QObject {
public:
    // The socket is the parent, so the writer is deleted with it. The signal is connected before
    // the first write, so that the progress of that piece is seen too.
    ResponseWriter(QSslSocket* socket, QList<QByteArray> pieces, int delayMs)
        : QObject(socket), socket_(socket), pieces_(std::move(pieces)), delayMs_(delayMs) {
        connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this] { scheduleNext(); });
        writeNext();
    }

private:
    void scheduleNext() {
        // A piece has left when neither plain nor encrypted bytes remain. The signal can come
        // several times for one piece; waiting_ keeps that from starting a second timer, which
        // would send two pieces after one delay.
        if (socket_->encryptedBytesToWrite() > 0 || socket_->bytesToWrite() > 0 || waiting_) return;
        waiting_ = true;
        // With this as the context, a pending timer lapses when the socket and its writer are
        // deleted.
        QTimer::singleShot(delayMs_, this, [this] {
            waiting_ = false;
            writeNext();
        });
    }
    void writeNext() {
        // Closing is the last step, one delay after the final piece. For a body shorter than its
        // declared length, this is where the client sees the transfer break off.
        if (pieces_.isEmpty()) {
            socket_->disconnectFromHost();
            return;
        }
        socket_->write(pieces_.takeFirst());
        socket_->flush();
    }

    QSslSocket* socket_;
    QList<QByteArray> pieces_;
    int delayMs_;
    bool waiting_ = false;
};

class TlsListener : public QTcpServer {
public:
    // Gets the raw descriptor before any plain socket is made for it, so the owner can build a TLS
    // socket. It must be set before listen().
    std::function<void(qintptr)> onConnection;

protected:
    void incomingConnection(qintptr descriptor) override { onConnection(descriptor); }
};

}  // namespace

FaultServer::FaultServer(Handler handler, bool trusted, quint16 port)
    : handler_(std::move(handler)), trusted_(trusted) {
    auto listener = std::make_unique<TlsListener>();
    listener->onConnection = [this](qintptr descriptor) {
        // Counts the new connection first, then keeps the peak: with two open, a third makes both
        // 3, and later closings lower open_ only.
        mostAtOnce_ = std::max(mostAtOnce_, ++open_);
        auto* socket = new QSslSocket(this);
        connect(socket, &QSslSocket::disconnected, this, [this] { --open_; });
        socket->setSocketDescriptor(descriptor);
        const QString pki = QStringLiteral(VANTLE_TEST_PKI_DIR);
        const QString prefix = trusted_ ? QStringLiteral("/server") : QStringLiteral("/rogue-server");
        socket->setLocalCertificate(QSslCertificate(readFile(pki + prefix + QStringLiteral(".pem"))));
        // The key is read as an elliptic-curve key; a key file of another type would not load.
        socket->setPrivateKey(QSslKey(readFile(pki + prefix + QStringLiteral(".key")), QSsl::Ec));
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        serve(socket);
        socket->startServerEncryption();
    };
    if (!listener->listen(QHostAddress::LocalHost, port)) throw std::runtime_error("fault server cannot listen");
    server_ = std::move(listener);
}

// Defined here because deleting server_ needs the complete QTcpServer type, which the header only
// declares.
FaultServer::~FaultServer() = default;

quint16 FaultServer::port() const { return server_->serverPort(); }

QString FaultServer::url(const QString& path) const {
    // The path is put in last, so escapes such as "%20" in it are not taken for placeholders.
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

// The buffer is shared with the lambda because a request may arrive over several reads; nothing
// happens until the blank line that ends the headers is in. A request body is not parsed.
void FaultServer::serve(QSslSocket* socket) {
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        // Each connection gets one answer; bytes that arrive after it are gathered but cause no
        // second one.
        if (end < 0 || socket->property("answered").toBool()) return;
        socket->setProperty("answered", true);
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        FaultRequest request;
        // "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1". value() returns an empty target for a
        // malformed line instead of reading out of range.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        // Recorded before the handler runs, so a handler that looks at requests() finds the
        // current one included, and silent answers are counted too.
        requests_.append(request);
        const FaultResponse response = handler_(request);
        if (response.silent) return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
        // Without a declared length the client learns the end of the body from the close. A
        // declared 10 with a body of 4 bytes makes the transfer look cut short.
        if (response.declareLength)
            head += "Content-Length: " +
                    QByteArray::number(response.declaredLength >= 0 ? response.declaredLength : response.body.size()) +
                    "\r\n";
        for (const auto& [key, value] : response.headers) head += key + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        QList<QByteArray> pieces{head};
        const int size = response.chunkSize > 0 ? response.chunkSize : int(qMax<qsizetype>(1, response.body.size()));
        const qsizetype burst = qMin<qsizetype>(response.burst, response.body.size());
        if (burst > 0) pieces << response.body.left(burst);
        // A body of 10 with burst 4 and chunkSize 3 goes out as the head, then 4, 3 and 3 bytes,
        // with the delay between pieces.
        for (qsizetype at = burst; at < response.body.size(); at += size) pieces << response.body.mid(at, size);
        new ResponseWriter(socket, pieces, response.chunkDelayMs);
    });
}

FaultResponse ObjectOrigin::answer(const FaultRequest& request) {
    const QByteArray range = request.header("Range"), ifRange = request.header("If-Range");
    // An If-Range that differs from the ETag means the client holds part of another object, so it
    // gets the whole body with 200.
    const bool partial = honoursRange && range.startsWith("bytes=") && (ifRange.isEmpty() || ifRange == etag);
    // mid(6) drops "bytes=": "bytes=100-199" gives "100" and "199", while "bytes=100-" gives "100"
    // and an empty end, read below as up to the last byte.
    const QList<QByteArray> bounds = range.mid(6).split('-');
    const qint64 from = partial ? bounds.value(0).toLongLong() : 0;
    if (from >= body.size())
        return FaultResponse{
            416, {}, true, -1, 0, 0, {{"Content-Range", "bytes */" + QByteArray::number(body.size())}}};
    // last is inclusive and held to the body: for 1000 bytes, "bytes=900-1999" gives last 999, a
    // length of 100 and "bytes 900-999/1000".
    const qint64 last =
        partial && !bounds.value(1).isEmpty() ? std::min(bounds[1].toLongLong(), body.size() - 1) : body.size() - 1;
    FaultResponse response{partial ? 206 : 200, body.mid(from, last - from + 1), true, -1, 65'536, 0, {{"ETag", etag}}};
    if (partial)
        response.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-' + QByteArray::number(last) +
                                                      '/' + QByteArray::number(body.size())});
    // The declared length stays that of the full answer while the body is shortened. With 1000
    // bytes, cutAfter 300 and cuts 2, a resuming client gets 300, then 300, then the last 400. An
    // answer no longer than cutAfter uses up no cut.
    if (cuts > 0 && cutAfter < response.body.size()) {
        --cuts;
        response.declaredLength = response.body.size();
        response.body.truncate(cutAfter);
    }
    served += response.body.size();
    return response;
}

}  // namespace vantle::test
