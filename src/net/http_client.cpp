#include "net/http_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <QCoroSignal>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <deque>

#include "net/proxy.h"
#include "net/trust_store.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/worker_pool.h"

namespace vantle {
namespace {

constexpr long kMaxRedirects = 5;
constexpr long kReadBufferSize = 512 * 1024;  // bounds memory: one buffer, handed over synchronously
// Reading on while the socket has more stops after this long, so the window draws between.
constexpr auto kReadingPerWakeUp = std::chrono::milliseconds(10);

void ensureGlobalInit() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// What a failed transfer means for the user, in words they can act on.
struct Cause {
    FailureCode code;
    QString words;
};

Cause causeOf(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_CONNECT:
            return {FailureCode::noConnection, QStringLiteral("서버에 연결할 수 없음, 인터넷 연결을 확인하세요")};
        case CURLE_COULDNT_RESOLVE_HOST:
            return {FailureCode::nameNotFound,
                    QStringLiteral("서버 주소를 찾을 수 없음, 인터넷 연결이나 DNS 설정을 확인하세요")};
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return {FailureCode::proxyRefused, QStringLiteral("프록시가 연결을 거부함, 프록시 설정을 확인하세요")};
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return {FailureCode::certificateUntrusted,
                    QStringLiteral("서버 인증서를 신뢰할 수 없음, 네트워크가 연결을 가로채고 있을 수 있음")};
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return {FailureCode::connectionLost, QStringLiteral("연결이 끊김, 네트워크 상태를 확인하세요")};
        default:
            return {FailureCode::transport, {}};
    }
}

}  // namespace

// The session's transfer engine: one curl multi handle driven by the loop's socket
// notifiers and one timer; each finished transfer is handed back to its HttpGet.
class HttpSession::Engine : public QObject {
    Q_OBJECT
public:
    explicit Engine(NetworkSettings settings)
        : settings_(std::move(settings)), caFile_(QFile::encodeName(settings_.extraCaFile)) {
        ensureGlobalInit();
        multi_ = curl_multi_init();
        share_ = curl_share_init();
        if (!multi_ || !share_) throw NetworkFailure(QStringLiteral("cannot create the HTTP client"), QString());
        // The multi handle keeps connections and lookups for all its transfers; TLS sessions
        // are kept per transfer unless shared.
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socketCallback);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timerCallback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { socketAction(CURL_SOCKET_TIMEOUT, 0); });
    }

    // Every transfer is gone by now; the notifiers are children and go with this object.
    ~Engine() override {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(multi_);
        curl_share_cleanup(share_);
    }

    const NetworkSettings& settings() const { return settings_; }
    CURLSH* share() const { return share_; }
    // The extra CA file as the TLS set-up callback reads it, for the session's life.
    const QByteArray* caFile() const { return &caFile_; }

    // The proxy for url's scheme and host, as the system's settings give it: evaluated
    // once per run for each (a PAC file may take seconds, and a delta makes hundreds of
    // requests to one host), on a pool thread so the window keeps drawing meanwhile.
    QCoro::Task<ProxyChoice> proxyFor(QString url) {
        const QUrl parsed(url);
        const QString key = parsed.scheme() + QStringLiteral("://") + parsed.host() + QLatin1Char(':') +
                            QString::number(parsed.port(-1));
        if (const auto known = proxies_.constFind(key); known != proxies_.constEnd()) co_return *known;
        ProxyChoice choice;
        const Cancellation never;
        co_await runOnPool([&choice, &url] { choice = vantle::proxyFor(url); }, never);
        proxies_.insert(key, choice);
        co_return choice;
    }

    const LineEstimate& line() const { return line_; }

    // A finished transfer's timings into the line's estimate.
    void measure(CURL* easy) {
        curl_off_t sent = 0, first = 0, total = 0, bytes = 0;
        if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
            curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &first) != CURLE_OK ||
            curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total) != CURLE_OK ||
            curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes) != CURLE_OK || first <= 0)
            return;
        const std::chrono::microseconds wait(std::max<curl_off_t>(first - sent, 1));
        if (!line_.roundTrip || wait < *line_.roundTrip) line_.roundTrip = wait;
        if (bytes < kLineSampleBytes || total <= first) return;
        const double rate = double(bytes) * 1e6 / double(total - first);
        if (!line_.bytesPerSecond || rate > *line_.bytesPerSecond) line_.bytesPerSecond = rate;
    }

    void add(CURL* easy) {
        curl_multi_add_handle(multi_, easy);
        // Let curl start it from the loop, not from the caller's stack.
        timer_.start(0);
    }
    void remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

private:
    static int socketCallback(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto* self = static_cast<Engine*>(user);
        auto& pair = self->notifiers_[socket];
        auto retire = [](QSocketNotifier*& notifier) {
            if (!notifier) return;
            notifier->setEnabled(false);
            notifier->deleteLater();  // may be the one whose signal is running
            notifier = nullptr;
        };
        if (what == CURL_POLL_REMOVE) {
            retire(pair.first);
            retire(pair.second);
            self->notifiers_.remove(socket);
            return 0;
        }
        // One notifier a direction, while curl wants it.
        const auto watch = [&](QSocketNotifier*& notifier, bool wanted, QSocketNotifier::Type type, int event) {
            if (!wanted) return retire(notifier);
            if (notifier) return;
            notifier = new QSocketNotifier(socket, type, self);
            connect(notifier, &QSocketNotifier::activated, self,
                    [self, socket, event] { self->socketAction(socket, event); });
        };
        watch(pair.first, what & CURL_POLL_IN, QSocketNotifier::Read, CURL_CSELECT_IN);
        watch(pair.second, what & CURL_POLL_OUT, QSocketNotifier::Write, CURL_CSELECT_OUT);
        return 0;
    }

    static int timerCallback(CURLM*, long timeoutMs, void* user) {
        auto* self = static_cast<Engine*>(user);
        if (timeoutMs < 0)
            self->timer_.stop();
        else
            self->timer_.start(int(timeoutMs));
        return 0;
    }

    void socketAction(curl_socket_t socket, int events);

    static bool readable(curl_socket_t socket) {
        pollfd entry{socket, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
    }

    NetworkSettings settings_;
    QByteArray caFile_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    QHash<QString, ProxyChoice> proxies_;  // by scheme, host and port; this run's only
    LineEstimate line_;
    QTimer timer_;
    QHash<curl_socket_t, QPair<QSocketNotifier*, QSocketNotifier*>> notifiers_;
};

class HttpGet::Impl : public QObject {
    Q_OBJECT
public:
    Impl(QString url, HttpSession::Engine& engine, QList<Header> headers)
        : engine_(engine), settings_(engine.settings()), url_(std::move(url)), headers_(std::move(headers)) {
        rateCheck_.setInterval(1000);
        connect(&rateCheck_, &QTimer::timeout, this, &Impl::checkRate);
    }

    ~Impl() override { close(); }

    void close() {
        if (easy_) {
            engine_.remove(easy_);
            curl_easy_cleanup(easy_);
        }
        if (headerList_) curl_slist_free_all(headerList_);
        easy_ = nullptr;
        headerList_ = nullptr;
        rateCheck_.stop();
    }

    void start(const ProxyChoice& proxy) {
        easy_ = curl_easy_init();
        if (!easy_) throw NetworkFailure(QStringLiteral("cannot create the HTTP client"), url_);
        const QByteArray url = url_.toUtf8();
        curl_easy_setopt(easy_, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy_, CURLOPT_SHARE, engine_.share());
        // The system's proxy is set on the request (an empty one: direct, whatever the
        // environment says); the environment's is applied by libcurl itself.
        proxy_ = proxyForDisplay(proxy.proxy);
        if (proxy.fromSystem) curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.proxy.toUtf8().constData());
        if (proxy.fromSystem && !proxy.user.isEmpty()) {
            curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy.user.toUtf8().constData());
            curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy.password.toUtf8().constData());
        }
        // Whatever scheme the proxy asks for; with no credentials curl sends none.
        curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
        // The manifest's integrity rests on TLS: once on https, stay on https.
        const bool secure = url_.startsWith(QStringLiteral("https:"), Qt::CaseInsensitive);
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        useTrustAnchors(easy_, engine_.caFile());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        const bool http2 = settings_.httpVersion == HttpVersion::http2WhenOffered;
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                         http2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
        // A request waits for a connection being set up rather than opening its own: over
        // HTTP/2 it becomes a stream of that connection.
        if (http2) curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReadBufferSize);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, long(settings_.connectTimeout.count()));
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, long(settings_.stallTimeout.count()));
        // libcurl keeps its own copy of every string option.
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, settings_.userAgent.toUtf8().constData());
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        for (const Header& header : headers_)
            headerList_ = curl_slist_append(headerList_, (header.first + ": " + header.second).constData());
        if (headerList_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
        samples_.assign(1, {std::chrono::steady_clock::now(), 0});
        engine_.add(easy_);
        if (settings_.minimumAverageRate > 0) rateCheck_.start();
    }

    void abandon(std::exception_ptr failure) {
        if (finished_) return;
        failure_ = std::move(failure);
        finish();
    }

    // The engine's word that curl is done with the transfer.
    void completed(CURLcode result) {
        if (finished_) return;
        result_ = result;
        curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode_);
        if (result == CURLE_OK) engine_.measure(easy_);
        finish();
    }

    HeadHandler headHandler;
    ChunkHandler chunkHandler;
    HttpSession::Engine& engine_;
    const NetworkSettings& settings_;  // the session's
    QString url_;
    QList<Header> headers_;
    std::exception_ptr failure_;
    HttpHead head_;
    bool headSeen_ = false;
    bool sawLocation_ = false;
    QList<QPair<QByteArray, QByteArray>> fields_;  // of the response head being read
    std::int64_t received_ = 0;
    // (when, bytes received by then), one a second, over the last grace period
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples_;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    QString proxy_;         // the one the request went through, as shown (no credentials); empty: direct
    long connectCode_ = 0;  // the proxy's answer to CONNECT, when it gave one
    char errorBuffer_[CURL_ERROR_SIZE] = {};

Q_SIGNALS:
    void finished();

private:
    static size_t headerCallback(char* data, size_t, size_t size, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->finished_) return 0;  // abandoned: the session must not carry it on
        const QByteArray line = QByteArray::fromRawData(data, qsizetype(size));
        if (line.startsWith("HTTP/")) {
            self->sawLocation_ = false;
            self->fields_.clear();
            return size;
        }
        if (line.size() > 9 && qstrnicmp(line.constData(), "location:", 9) == 0) self->sawLocation_ = true;
        if (const qsizetype colon = line.indexOf(':'); colon > 0)
            self->fields_.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        if (line != "\r\n" && line != "\n") return size;
        // End of one response head. Interim (1xx) heads and redirects are not the answer.
        long status = 0;
        curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || (status >= 300 && status < 400 && self->sawLocation_)) return size;
        return self->deliverHead(status) ? size : 0;
    }

    bool deliverHead(long status) {
        if (headSeen_) return true;
        headSeen_ = true;
        head_.status = status;
        head_.headers = fields_;
        curl_off_t length = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) head_.contentLength = qint64(length);
        long version = 0;
        curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
        head_.multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
        return call([&] {
            if (headHandler) headHandler(head_);
        });
    }

    static size_t writeCallback(char* data, size_t, size_t size, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->finished_) return CURL_WRITEFUNC_ERROR;
        if (!self->headSeen_) {
            long status = 0;
            curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
            if (!self->deliverHead(status)) return CURL_WRITEFUNC_ERROR;
        }
        self->received_ += qint64(size);
        const bool ok = self->call([&] {
            if (self->chunkHandler) self->chunkHandler(data, qsizetype(size));
        });
        return ok ? size : CURL_WRITEFUNC_ERROR;
    }

    // Runs a handler inside a curl callback, where no exception may pass.
    template <typename F>
    bool call(F&& f) {
        try {
            f();
            return true;
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    }

    // The stall limit ends a transfer that receives nothing; this ends one that receives
    // too little to ever finish. Measured over the last grace period, not since the start:
    // a burst then a trickle must not buy minutes of trickle.
    void checkRate() {
        const auto now = std::chrono::steady_clock::now();
        if (finished_) return;
        samples_.emplace_back(now, received_);
        while (samples_.size() > 1 && now - samples_[1].first >= settings_.rateGrace) samples_.pop_front();
        const auto [since, then] = samples_.front();
        if (now - since < settings_.rateGrace) return;
        const double seconds = std::chrono::duration<double>(now - since).count();
        const double rate = double(received_ - then) / seconds;
        if (rate >= double(settings_.minimumAverageRate)) return;
        abandon(std::make_exception_ptr(NetworkFailure(
            QStringLiteral("다운로드가 너무 느림 (평균 %1 바이트/초, 최소 %2 바이트/초), 네트워크 상태를 확인하세요")
                .arg(qint64(rate))
                .arg(settings_.minimumAverageRate),
            url_, FailureCode::tooSlow)));
    }

    void finish() {
        finished_ = true;
        rateCheck_.stop();
        // Queued: the waiting coroutine may destroy this object, which must not happen
        // while curl is still on the stack.
        QMetaObject::invokeMethod(this, &Impl::finished, Qt::QueuedConnection);
    }

    CURL* easy_ = nullptr;
    curl_slist* headerList_ = nullptr;
    QTimer rateCheck_;
};

void HttpSession::Engine::socketAction(curl_socket_t socket, int events) {
    // While the socket has more to read, read on: at loopback speeds a trip through the
    // event loop per read costs more than the read itself. Bounded in time, not in reads
    // (a read's cost varies with the line and the machine), so the window still draws.
    const auto until = std::chrono::steady_clock::now() + kReadingPerWakeUp;
    for (;;) {
        int running = 0;
        curl_multi_socket_action(multi_, socket, events, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (transfer) static_cast<HttpGet::Impl*>(transfer)->completed(message->data.result);
        }
        if (socket == CURL_SOCKET_TIMEOUT || !(events & CURL_CSELECT_IN) || !notifiers_.contains(socket) ||
            std::chrono::steady_clock::now() >= until || !readable(socket))
            return;
    }
}

std::optional<QByteArray> HttpHead::header(const QByteArray& name) const {
    for (const auto& [field, value] : headers)
        if (field.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

HttpSession::HttpSession(NetworkSettings settings) : engine_(std::make_unique<Engine>(std::move(settings))) {}

HttpSession::~HttpSession() = default;

const NetworkSettings& HttpSession::settings() const { return engine_->settings(); }

LineEstimate HttpSession::line() const { return engine_->line(); }

HttpGet::HttpGet(QString url, HttpSession& session, QList<Header> headers)
    : impl_(std::make_unique<Impl>(std::move(url), session.engine(), std::move(headers))) {}

HttpGet::HttpGet(QString url, const NetworkSettings& settings, QList<Header> headers)
    : own_(std::make_unique<HttpSession>(settings)),
      impl_(std::make_unique<Impl>(std::move(url), own_->engine(), std::move(headers))) {}

HttpGet::~HttpGet() = default;

void HttpGet::onHead(HeadHandler handler) { impl_->headHandler = std::move(handler); }

void HttpGet::onChunk(ChunkHandler handler) { impl_->chunkHandler = std::move(handler); }

QCoro::Task<HttpHead> HttpGet::get(const Cancellation* cancellation) {
    Impl& impl = *impl_;
    if (cancellation) cancellation->check();
    const ProxyChoice proxy = co_await impl.engine_.proxyFor(impl.url_);
    if (cancellation) cancellation->check();
    impl.start(proxy);
    QMetaObject::Connection stop;
    if (cancellation)
        stop = QObject::connect(cancellation, &Cancellation::requestedChanged, &impl,
                                [&impl] { impl.abandon(std::make_exception_ptr(CancelledFailure())); });
    co_await qCoro(&impl, &Impl::finished);
    QObject::disconnect(stop);
    impl.close();
    if (impl.failure_) std::rethrow_exception(impl.failure_);
    // The connect limit or the stall limit struck; curl's text says which.
    if (impl.result_ == CURLE_OPERATION_TIMEDOUT)
        throw NetworkFailure(
            QStringLiteral("연결이 멈춤 (connection stalled): ") + QString::fromUtf8(impl.errorBuffer_), impl.url_,
            FailureCode::stalled);
    if (impl.result_ != CURLE_OK) {
        QString detail = QString::fromUtf8(impl.errorBuffer_);
        if (detail.isEmpty()) detail = QString::fromUtf8(curl_easy_strerror(impl.result_));
        Cause cause = causeOf(impl.result_);
        // With a proxy, a connection that fails is the proxy's, and so is a refused tunnel:
        // the user is told which proxy, not to check their internet.
        const bool proxyFailed = impl.connectCode_ >= 300 || impl.result_ == CURLE_COULDNT_CONNECT ||
                                 impl.result_ == CURLE_COULDNT_RESOLVE_PROXY || impl.result_ == CURLE_PROXY;
        // Some proxies answer wrong credentials with 401 rather than 407.
        if (!impl.proxy_.isEmpty() && (impl.connectCode_ == 407 || impl.connectCode_ == 401))
            cause = {
                FailureCode::proxyAuthRequired,
                QStringLiteral("프록시 %1 이 인증을 요구함 (응답 %2), 프록시 설정의 사용자 이름과 암호를 확인하세요")
                    .arg(impl.proxy_)
                    .arg(impl.connectCode_)};
        else if (!impl.proxy_.isEmpty() && proxyFailed)
            cause = {FailureCode::proxyRefused,
                     impl.connectCode_ >= 300
                         ? QStringLiteral("프록시 %1 이 연결을 거부함 (응답 %2), 프록시 설정을 확인하세요")
                               .arg(impl.proxy_)
                               .arg(impl.connectCode_)
                         : QStringLiteral("프록시 %1 에 연결할 수 없음, 프록시 설정을 확인하세요").arg(impl.proxy_)};
        throw NetworkFailure(cause.words.isEmpty() ? detail : cause.words + QStringLiteral(" — ") + detail, impl.url_,
                             cause.code);
    }
    co_return impl.head_;
}

}  // namespace vantle

#include "http_client.moc"
