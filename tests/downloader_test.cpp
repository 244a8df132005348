#include "transfer/downloader.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "net/http_client.h"
#include "net/proxy.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "support/async.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"
#include "transfer/byte_ranges.h"
#include "transfer/download_files.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// Nothing in these tests cancels a run.
const Cancellation never;
const NetworkSettings kNetwork = testTarget().network;

using Reports = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;

// --- the report schedule, chunk by chunk ---

struct ScheduleCase {
    const char* name;
    std::optional<std::int64_t> total;
    std::vector<std::int64_t> chunks;
    std::vector<std::int64_t> reportedAt;
};

class ScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, ReportsWhenDue) {
    ProgressSchedule schedule(GetParam().total);
    std::vector<std::int64_t> reported;
    const ProgressSchedule::Clock::time_point at{};  // all at once: no redraws between the steps
    for (std::int64_t chunk : GetParam().chunks)
        if (auto report = schedule.add(chunk, at)) {
            EXPECT_FALSE(report->redrawOnly);
            EXPECT_EQ(report->total, GetParam().total);
            reported.push_back(report->received);
        }
    EXPECT_EQ(reported, GetParam().reportedAt);
}

std::vector<std::int64_t> chunksOf(std::int64_t total, std::int64_t size) {
    std::vector<std::int64_t> chunks;
    for (std::int64_t at = 0; at < total; at += size) chunks.push_back(std::min(size, total - at));
    return chunks;
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, ScheduleTest,
    ::testing::Values(
        ScheduleCase{
            "DeclaredLength", 3'500'000, chunksOf(3'500'000, 65'536), {1'048'576, 2'097'152, 3'145'728, 3'500'000}},
        ScheduleCase{"NoDeclaredLength", std::nullopt, chunksOf(3'500'000, 65'536), {1'048'576, 2'097'152, 3'145'728}},
        ScheduleCase{"FirstChunkExactlyOneMiB", std::nullopt, {1'048'576}, {1'048'576}},
        ScheduleCase{"FirstChunkJustShort", std::nullopt, {1'048'575}, {}},
        ScheduleCase{"OneHugeChunk", 5'000'000, {5'000'000}, {5'000'000}},
        ScheduleCase{"SmallDeclaredBody", 10, {4, 6}, {10}},
        ScheduleCase{"BodyLongerThanDeclared", 10, {6, 6, 6}, {12, 18}}, ScheduleCase{"EmptyBody", 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Between the steps, a slow line still redraws once kRedrawEvery has passed since the
// last report; the steps (what the log keeps) stay where they were.
TEST(ProgressScheduleRedraws, ASlowLineRedrawsBetweenTheSteps) {
    using namespace std::chrono_literals;
    // 40 KB/s in 4 KB chunks every 100 ms: 1 MiB takes 26 s.
    ProgressSchedule schedule(2'000'000);
    const ProgressSchedule::Clock::time_point t0{};
    std::vector<std::chrono::milliseconds> reports;
    std::vector<std::int64_t> steps;
    for (int i = 1; i <= 300; ++i) {
        const std::chrono::milliseconds at = i * 100ms;
        if (const auto report = schedule.add(4'000, t0 + at)) {
            reports.push_back(at);
            if (!report->redrawOnly) steps.push_back(report->received);
        }
    }
    EXPECT_EQ(steps, std::vector<std::int64_t>{1'052'000}) << "the log's steps as before: at the chunk past 1 MiB";
    ASSERT_GT(reports.size(), 100u);
    EXPECT_LE(reports.front(), 400ms);
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_LE(reports[i] - reports[i - 1], 250ms) << "a report at most 250 ms after the last while bytes arrive";
    // Nothing arrives: nothing to redraw, however long it takes.
    EXPECT_FALSE(schedule.add(0, t0 + 60s));
}

// --- the real transfer ---

QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 7) & 0xFF);
    return bytes;
}

struct Download {
    ScratchDir dir;
    Reports reports;
    QString destination;
    Download() : destination(dir.file(QStringLiteral("a.zip"))) {}

    void run(const QString& url, std::optional<QString> expected = std::nullopt) {
        HttpSession session(kNetwork);
        runTask(downloadZip(
            ArchiveDownload{url, destination, std::move(expected), std::nullopt, {}, {}},
            [this](const DownloadProgress& p) {
                if (!p.redrawOnly) reports.emplace_back(p.received, p.total);
            },
            session, never));
    }
};

TEST(DownloadZip, ChunkedBodyWithAndWithoutLength) {
    const QByteArray body = pattern(3'500'000);
    for (const bool declare : {true, false}) {
        FaultServer server([&](const FaultRequest&) { return FaultResponse{200, body, declare, -1, 65'536, 1}; });
        Download d;
        LogTail log;
        d.run(server.url(QStringLiteral("/a.zip")), sha256Hex(body));
        EXPECT_EQ(readFile(d.destination), body);
        const std::optional<std::int64_t> total = declare ? std::optional<std::int64_t>(3'500'000) : std::nullopt;
        Reports expected{{1'048'576, total}, {2'097'152, total}, {3'145'728, total}};
        if (declare) expected.emplace_back(3'500'000, total);
        EXPECT_EQ(d.reports, expected) << "declared length: " << declare;
        EXPECT_TRUE(
            log.has(QStringLiteral("download GET %1 → %2").arg(server.url(QStringLiteral("/a.zip")), d.destination)));
        EXPECT_TRUE(log.has(QStringLiteral("download done bytes=3500000 sha256=") + sha256Hex(body)));
    }
}

TEST(DownloadZip, EmptyBody) {
    FaultServer server([](const FaultRequest&) { return FaultResponse{200, {}}; });
    Download d;
    LogTail log;
    const QString emptyDigest = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    d.run(server.url(QStringLiteral("/e")), emptyDigest);
    EXPECT_TRUE(d.reports.empty());
    EXPECT_TRUE(QFile::exists(d.destination));
    EXPECT_EQ(QFile(d.destination).size(), 0);
    EXPECT_TRUE(log.has(QStringLiteral("download done bytes=0 sha256=") + emptyDigest));
}

struct DigestCase {
    const char* name;
    std::function<QString(const QString&)> expected;  // from the actual digest
    bool accepted;
};

class DigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestTest, ComparesCaseInsensitivelyAndNothingElse) {
    const QByteArray body = pattern(70'000);
    FaultServer server([&](const FaultRequest&) { return FaultResponse{200, body}; });
    Download d;
    LogTail log;
    const QString actual = sha256Hex(body);
    const QString expected = GetParam().expected(actual);
    if (GetParam().accepted) {
        EXPECT_NO_THROW(d.run(server.url(QStringLiteral("/a")), expected));
        return;
    }
    try {
        d.run(server.url(QStringLiteral("/a")), expected);
        FAIL() << "accepted " << expected.toStdString();
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("sha256 불일치 expected=%1 actual=%2").arg(expected, actual));
    }
    EXPECT_EQ(readFile(d.destination), body) << "the complete file stays for the caller";
    EXPECT_TRUE(log.has(QStringLiteral("download done bytes=70000")));
}

INSTANTIATE_TEST_SUITE_P(
    Digests, DigestTest,
    ::testing::Values(DigestCase{"Lower", [](const QString& a) { return a; }, true},
                      DigestCase{"Upper", [](const QString& a) { return a.toUpper(); }, true},
                      DigestCase{"LeadingSpace", [](const QString& a) { return QLatin1Char(' ') + a; }, false},
                      DigestCase{"TrailingSpace", [](const QString& a) { return a + QLatin1Char(' '); }, false},
                      DigestCase{"Empty", [](const QString&) { return QString(); }, false},
                      DigestCase{"Other",
                                 [](const QString& a) {
                                     return QString(a).replace(
                                         0, 1, a[0] == QLatin1Char('0') ? QStringLiteral("1") : QStringLiteral("0"));
                                 },
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

class DownloadStatusTest : public ::testing::TestWithParam<int> {};

TEST_P(DownloadStatusTest, RefusedBeforeTheFileIsTouched) {
    const int status = GetParam();
    FaultServer server([status](const FaultRequest&) {
        return FaultResponse{status, status == 204 ? QByteArray() : QByteArray("nope")};
    });
    Download d;
    writeFile(d.destination, "previous content");
    try {
        d.run(server.url(QStringLiteral("/a.zip")));
        FAIL() << "accepted " << status;
    } catch (const HttpFailure& failure) {
        // A server error may pass: it is tried again, and its words say so.
        const bool transient = status >= 500;
        EXPECT_EQ(failure.message(),
                  QStringLiteral("다운로드 실패 %1").arg(status) +
                      (transient ? QStringLiteral(" (서버 오류, 잠시 후 다시 시도하세요)") : QString()));
        EXPECT_EQ(failure.code(), transient ? FailureCode::serverError : FailureCode::downloadStatus);
        EXPECT_EQ(failure.url(), server.url(QStringLiteral("/a.zip")));
        EXPECT_EQ(server.requests().size(), transient ? kNetwork.downloadTries : 1);
    }
    EXPECT_EQ(readFile(d.destination), QByteArray("previous content"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, DownloadStatusTest, ::testing::Values(204, 206, 404, 500));

TEST(DownloadZip, ReplacesAnExistingFileFromItsFirstByte) {
    FaultServer server([](const FaultRequest&) { return FaultResponse{200, "new"}; });
    Download d;
    writeFile(d.destination, "a much longer previous content");
    d.run(server.url(QStringLiteral("/a.zip")));
    EXPECT_EQ(readFile(d.destination), QByteArray("new"));
}

TEST(DownloadZip, BodyShortOfDeclaredLengthIsATransportFailure) {
    const QByteArray body = pattern(300'000);
    FaultServer server([&](const FaultRequest&) { return FaultResponse{200, body, true, 400'000, 65'536, 1}; });
    Download d;
    EXPECT_THROW(d.run(server.url(QStringLiteral("/a.zip"))), NetworkFailure);
    EXPECT_EQ(readFile(d.destination), body) << "the bytes received so far";
}

TEST(DownloadZip, FailingProgressCallbackAbandonsTheTransfer) {
    const QByteArray body = pattern(3'000'000);
    FaultServer server([&](const FaultRequest&) { return FaultResponse{200, body, true, -1, 65'536, 1}; });
    ScratchDir dir;
    const QString destination = dir.file(QStringLiteral("a.zip"));
    HttpSession session(kNetwork);
    EXPECT_THROW(runTask(downloadZip(
                     ArchiveDownload{server.url(QStringLiteral("/a")), destination, std::nullopt, std::nullopt, {}, {}},
                     [](const DownloadProgress&) { throw StateFailure(QStringLiteral("stop")); }, session, never)),
                 StateFailure);
    EXPECT_EQ(QFile(destination).size(), 1'048'576);
}

TEST(DownloadZip, UnwritableDestinationIsAFileSystemFailure) {
    FaultServer server([](const FaultRequest&) { return FaultResponse{200, "x"}; });
    HttpSession session(kNetwork);
    EXPECT_THROW(runTask(downloadZip(
                     ArchiveDownload{server.url(QStringLiteral("/a")),
                                     QStringLiteral("/nonexistent-dir/a.zip"),
                                     std::nullopt,
                                     std::nullopt,
                                     {},
                                     {}},
                     [](const DownloadProgress&) {}, session, never)),
                 FileSystemFailure);
}

TEST(DownloadZip, EventLoopKeepsTickingDuringSlowChunks) {
    const QByteArray body = pattern(600'000);
    FaultServer server([&](const FaultRequest&) { return FaultResponse{200, body, true, -1, 32'768, 15}; });
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    Download d;
    d.run(server.url(QStringLiteral("/slow")));
    // ~19 pieces 15 ms apart: the loop must have run the 5 ms timer many times meanwhile.
    EXPECT_GT(ticks, 20);
}

TEST(DownloadZip, FromRealBucketWithRedirectsAndTls) {
    ScratchDir bucket;
    const QByteArray body = pattern(5'000'000);
    writeFile(bucket.file(QStringLiteral("corvane/c.zip")), body);
    NginxBucket nginx(bucket.path());
    Download d;
    d.run(nginx.baseUrl() + QStringLiteral("/corvane/c.zip"), sha256Hex(body).toUpper());
    EXPECT_EQ(readFile(d.destination), body);
    EXPECT_EQ(d.reports.back(), std::make_pair(std::int64_t(5'000'000), std::optional<std::int64_t>(5'000'000)));
}

// The environment's proxy (libcurl applies https_proxy itself): the transfer goes
// through its tunnel; a proxy that is down or refuses the tunnel is named in the failure.
struct ProxyCase {
    const char* name;
    bool running;
    bool allowsTheServer;
    const char* failure;  // the message's start, with %1 the proxy's URL; null: succeeds
    FailureCode code = FailureCode::proxyRefused;
    bool asksForCredentials = false;  // the proxy wants "corvane:s3cret"
    const char* given = "";           // credentials in the proxy's URL, "user:password"
};

class ProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyTest, GoesThroughItOrNamesIt) {
#ifdef Q_OS_MACOS
    GTEST_SKIP() << "macOS follows the system's proxy settings, not the environment's";
#endif
    ScratchDir bucket;
    const QByteArray body = pattern(300'000);
    writeFile(bucket.file(QStringLiteral("corvane/c.zip")), body);
    NginxBucket nginx(bucket.path());
    const quint16 closed = freeLoopbackPort();
    std::optional<LoopbackProxy> proxy;
    const ProxyCase& given = GetParam();
    if (given.running)
        proxy.emplace(given.allowsTheServer ? nginx.port() : quint16(nginx.port() + 1),
                      given.asksForCredentials ? QStringLiteral("corvane") : QString(), QStringLiteral("s3cret"));
    const QString proxyUrl = proxy ? proxy->url() : QStringLiteral("http://127.0.0.1:%1").arg(closed);
    QString withCredentials = proxyUrl;
    if (*given.given) withCredentials.insert(7, QString::fromUtf8(given.given) + QLatin1Char('@'));
    EnvGuard https("https_proxy", withCredentials.toUtf8());
    EnvGuard noProxy("no_proxy", std::nullopt);
    EnvGuard noProxyUpper("NO_PROXY", std::nullopt);
    Download d;
    if (!GetParam().failure) {
        d.run(nginx.baseUrl() + QStringLiteral("/corvane/c.zip"), sha256Hex(body));
        EXPECT_EQ(readFile(d.destination), body);
        EXPECT_TRUE(proxy->log().contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(nginx.port()).toUtf8()))
            << proxy->log().toStdString();
        return;
    }
    try {
        d.run(nginx.baseUrl() + QStringLiteral("/corvane/c.zip"), sha256Hex(body));
        ADD_FAILURE() << "downloaded";
    } catch (const NetworkFailure& failure) {
        EXPECT_EQ(failure.code(), given.code) << failure.text().toStdString();
        EXPECT_TRUE(failure.message().startsWith(QString::fromUtf8(given.failure).arg(proxyUrl)))
            << failure.text().toStdString();
        EXPECT_FALSE(failure.text().contains(QStringLiteral("wrong"))) << failure.text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyTest,
    ::testing::Values(
        ProxyCase{"Tunnels", true, true, nullptr},
        ProxyCase{"Down", false, false, "프록시 %1 에 연결할 수 없음, 프록시 설정을 확인하세요"},
        ProxyCase{"RefusesTheTunnel", true, false, "프록시 %1 이 연결을 거부함 (응답 403), 프록시 설정을 확인하세요"},
        ProxyCase{"GivenItsCredentials", true, true, nullptr, FailureCode::proxyRefused, true, "corvane:s3cret"},
        ProxyCase{"AsksForCredentials", true, true,
                  "프록시 %1 이 인증을 요구함 (응답 407), 프록시 설정의 사용자 이름과 암호를 확인하세요",
                  FailureCode::proxyAuthRequired, true},
        ProxyCase{"RefusesTheCredentials", true, true,
                  "프록시 %1 이 인증을 요구함 (응답 401), 프록시 설정의 사용자 이름과 암호를 확인하세요",
                  FailureCode::proxyAuthRequired, true, "corvane:wrong"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy's credentials never reach the window or the log.
TEST(ProxyShown, WithoutCredentials) {
    const struct {
        const char* given;
        const char* shown;
    } cases[] = {{"http://user:secret@127.0.0.1:3128", "http://127.0.0.1:3128"},
                 {"user:p@ss@proxy.example:8080", "proxy.example:8080"},
                 {"http://proxy.example:8080", "http://proxy.example:8080"},
                 {"socks5h://u@h:1080/", "socks5h://h:1080/"},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(proxyForDisplay(QString::fromUtf8(c.given)), QString::fromUtf8(c.shown)) << c.given;

    const quint16 closed = freeLoopbackPort();
    EnvGuard https("https_proxy", QStringLiteral("http://user:secret@127.0.0.1:%1").arg(closed).toUtf8());
    EnvGuard noProxy("no_proxy", std::nullopt);
    EnvGuard noProxyUpper("NO_PROXY", std::nullopt);
#ifndef Q_OS_MACOS
    Download d;
    try {
        d.run(QStringLiteral("https://127.0.0.1:%1/c.zip").arg(freeLoopbackPort()));
        ADD_FAILURE() << "downloaded";
    } catch (const NetworkFailure& failure) {
        EXPECT_FALSE(failure.text().contains(QStringLiteral("secret"))) << failure.text().toStdString();
        EXPECT_TRUE(failure.message().contains(QStringLiteral("http://127.0.0.1:%1").arg(closed)))
            << failure.text().toStdString();
    }
#endif
}

// A server that stops sending: the transfer fails with the stall failure instead of
// waiting for ever (this test build's limits are a few seconds).
struct Stall {
    const char* name;
    std::function<QString(std::unique_ptr<QObject>& server)> start;  // gives the URL
};

class StallTest : public ::testing::TestWithParam<Stall> {};

TEST_P(StallTest, FailsAsAStalledConnection) {
    std::unique_ptr<QObject> server;
    const QString url = GetParam().start(server);
    Download d;
    QElapsedTimer timer;
    timer.start();
    try {
        d.run(url);
        FAIL() << "no failure";
    } catch (const NetworkFailure& failure) {
        EXPECT_TRUE(failure.text().contains(QStringLiteral("연결이 멈춤"))) << failure.text().toStdString();
        EXPECT_TRUE(failure.text().contains(url)) << "says where";
    }
    EXPECT_LT(timer.elapsed(), 30'000);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, StallTest,
    ::testing::Values(Stall{"AcceptsButNeverShakesHands",
                            [](std::unique_ptr<QObject>& server) {
                                auto* tcp = new QTcpServer;
                                tcp->listen(QHostAddress::LocalHost, 0);
                                server.reset(tcp);
                                return QStringLiteral("https://127.0.0.1:%1/a.zip").arg(tcp->serverPort());
                            }},
                      Stall{"NeverAnswers",
                            [](std::unique_ptr<QObject>& server) {
                                auto* fault = new FaultServer([](const FaultRequest&) {
                                    FaultResponse response;
                                    response.silent = true;
                                    return response;
                                });
                                server.reset(fault);
                                return fault->url(QStringLiteral("/a.zip"));
                            }},
                      Stall{"BodyStopsHalfway",
                            [](std::unique_ptr<QObject>& server) {
                                auto* fault = new FaultServer([](const FaultRequest&) {
                                    return FaultResponse{200, QByteArray(200'000, 'x'), true, -1, 100'000, 60'000};
                                });
                                server.reset(fault);
                                return fault->url(QStringLiteral("/a.zip"));
                            }}),
    [](const auto& info) { return std::string(info.param.name); });

// A trickle beats the stall limit; the average-rate floor ends it as a slow network (in
// every build), while a slow link above the floor still finishes.
TEST(DownloadZip, ATrickleEndsAsASlowNetworkAndASlowLinkFinishes) {
    NetworkSettings network = kNetwork;
    network.minimumAverageRate = 2000;
    network.rateGrace = std::chrono::seconds(1);
    network.downloadTries = 1;
    HttpSession session(network);
    FaultServer server([](const FaultRequest& request) {
        if (request.target == "/trickle") return FaultResponse{200, QByteArray(1000, 'x'), true, -1, 3, 200};
        return FaultResponse{200, QByteArray(30'000, 'x'), true, -1, 1000, 100};  // 10 kB/s for 3 s
    });
    ScratchDir dir;
    QElapsedTimer timer;
    timer.start();
    try {
        runTask(downloadZip(
            ArchiveDownload{server.url(QStringLiteral("/trickle")),
                            dir.file(QStringLiteral("t.zip")),
                            std::nullopt,
                            std::nullopt,
                            {},
                            {}},
            [](const DownloadProgress&) {}, session, never));
        FAIL() << "a trickle of 15 bytes a second finished";
    } catch (const NetworkFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::tooSlow);
        EXPECT_TRUE(failure.message().startsWith(QStringLiteral("다운로드가 너무 느림 (평균 ")))
            << failure.text().toStdString();
    }
    EXPECT_LT(timer.elapsed(), 20'000);
    EXPECT_NO_THROW(runTask(downloadZip(
        ArchiveDownload{
            server.url(QStringLiteral("/slow")), dir.file(QStringLiteral("s.zip")), std::nullopt, std::nullopt, {}, {}},
        [](const DownloadProgress&) {}, session, never)));
    EXPECT_EQ(QFileInfo(dir.file(QStringLiteral("s.zip"))).size(), 30'000);
}

// A burst then a trickle: the floor is measured over the last grace period, so the burst
// buys nothing; a slow transfer is tried once more, not as often as a dropped one.
TEST(DownloadZip, ABurstThenATrickleEndsSoonAndIsTriedOnce) {
    NetworkSettings network = kNetwork;
    network.minimumAverageRate = 2000;
    network.rateGrace = std::chrono::seconds(2);
    HttpSession session(network);
    FaultServer server([](const FaultRequest&) {
        FaultResponse response{200, QByteArray(700'000, 'x'), true, -1, 3, 200};
        response.burst = 600'000;
        return response;
    });
    ScratchDir dir;
    QElapsedTimer timer;
    timer.start();
    try {
        runTask(downloadZip(
            ArchiveDownload{server.url(QStringLiteral("/a.zip")),
                            dir.file(QStringLiteral("t.zip")),
                            std::nullopt,
                            std::nullopt,
                            {},
                            {}},
            [](const DownloadProgress&) {}, session, never));
        FAIL() << "finished";
    } catch (const NetworkFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::tooSlow) << failure.text().toStdString();
    }
    EXPECT_LT(timer.elapsed(), 20'000);
    EXPECT_EQ(server.requests().size(), 2) << "tried once more, no more";
}

TEST(DownloadZip, ReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
    FaultServer server([](const FaultRequest&) { return FaultResponse{200, "fresh"}; });
    Download d;
    ScratchDir elsewhere;
    writeFile(elsewhere.file(QStringLiteral("target")), "keep");
    QFile::link(elsewhere.file(QStringLiteral("target")), d.destination);
    d.run(server.url(QStringLiteral("/a.zip")));
    EXPECT_FALSE(QFileInfo(d.destination).isSymLink());
    EXPECT_EQ(readFile(d.destination), QByteArray("fresh"));
    EXPECT_EQ(readFile(elsewhere.file(QStringLiteral("target"))), QByteArray("keep"));
    EXPECT_EQ(QFileInfo(d.destination).permissions() & 0x0077, 0) << "private to the user";
}

// One session's requests go over HTTP/2 where the settings offer it and the server
// agrees (several at once, each with its own bytes), over HTTP/1.1 where either does not.
TEST(HttpSession, SpeaksHttp2WhereOfferedAndAgreed) {
    ScratchDir dir;
    for (int i = 0; i < 6; ++i)
        writeFile(dir.file(QStringLiteral("bucket/o%1").arg(i)), QByteArray(100'000 + i, char('a' + i)));
    NginxBucket nginx(dir.file(QStringLiteral("bucket")));
    const auto fetchAll = [&](HttpVersion version) {
        NetworkSettings settings = kNetwork;
        settings.httpVersion = version;
        settings.connectTimeout = std::chrono::seconds(30);  // six at once on a loaded machine
        HttpSession session(settings);
        std::vector<std::unique_ptr<HttpGet>> gets;
        std::vector<QByteArray> bodies(6);
        std::vector<QCoro::Task<HttpHead>> running;
        for (int i = 0; i < 6; ++i) {
            gets.push_back(std::make_unique<HttpGet>(nginx.baseUrl() + QStringLiteral("/o%1").arg(i), session));
            gets.back()->onChunk([&bodies, i](const char* data, qsizetype size) { bodies[i].append(data, size); });
            running.push_back(gets.back()->get(&never));
        }
        for (int i = 0; i < 6; ++i) {
            const HttpHead head = runTask(std::move(running[i]));
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.multiplexed, version == HttpVersion::http2WhenOffered);
            EXPECT_EQ(bodies[i], QByteArray(100'000 + i, char('a' + i)));
        }
    };
    const auto protocols = [&] {
        QByteArrayList seen;
        for (const QByteArray& line : readFile(nginx.accessLog()).split('\n'))
            if (const qsizetype at = line.indexOf(" HTTP/"); at > 0)
                seen << line.mid(at + 1, line.indexOf('"', at) - at - 1);
        return seen;
    };
    fetchAll(HttpVersion::http2WhenOffered);
    EXPECT_EQ(protocols(), QByteArrayList(6, "HTTP/2.0"));
    fetchAll(HttpVersion::http1);
    EXPECT_EQ(protocols().mid(6), QByteArrayList(6, "HTTP/1.1"));
    EXPECT_EQ(NetworkSettings{}.httpVersion, HttpVersion::http2WhenOffered) << "HTTP/2 where offered by default";

    // A server that speaks only HTTP/1.1 is asked in HTTP/1.1.
    FaultServer plain([](const FaultRequest&) { return FaultResponse{200, "old"}; });
    NetworkSettings settings = kNetwork;
    settings.httpVersion = HttpVersion::http2WhenOffered;
    HttpSession session(settings);
    HttpGet get(plain.url(QStringLiteral("/x")), session);
    QByteArray body;
    get.onChunk([&body](const char* data, qsizetype size) { body.append(data, size); });
    const HttpHead head = runTask(get.get(&never));
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.multiplexed);
    EXPECT_EQ(body, QByteArray("old"));
}

// What the answers tell of the line: a round trip from every answer (the shortest), a
// rate only from a body long enough to time.
TEST(HttpSession, MeasuresTheLineFromItsAnswers) {
    FaultServer server([](const FaultRequest& request) {
        QThread::msleep(80);  // before the first byte: the server's round trip
        return FaultResponse{200, QByteArray(request.target == "/long" ? 600'000 : 1'000, 'x')};
    });
    HttpSession session(kNetwork);
    EXPECT_FALSE(session.line().roundTrip.has_value());
    HttpGet small(server.url(QStringLiteral("/short")), session);
    runTask(small.get(&never));
    const LineEstimate afterShort = session.line();
    ASSERT_TRUE(afterShort.roundTrip.has_value());
    EXPECT_GE(*afterShort.roundTrip, std::chrono::milliseconds(80));
    EXPECT_FALSE(afterShort.bytesPerSecond.has_value()) << "1,000 bytes time nothing";
    HttpGet long_(server.url(QStringLiteral("/long")), session);
    runTask(long_.get(&never));
    const LineEstimate afterLong = session.line();
    ASSERT_TRUE(afterLong.bytesPerSecond.has_value());
    EXPECT_GT(*afterLong.bytesPerSecond, 0.0);
    EXPECT_LE(*afterLong.roundTrip, *afterShort.roundTrip) << "the shortest wait is kept";
}

// The caller sees the final response's header fields (validators for resuming, ranges),
// not those of a redirect on the way.
TEST(HttpGet, HeadCarriesTheFinalResponsesFields) {
    FaultServer server([](const FaultRequest& request) {
        if (request.target == "/old")
            return FaultResponse{302, {}, true, -1, 0, 0, {{"Location", "/new"}, {"ETag", "\"stale\""}}};
        return FaultResponse{
            200, "body", true, -1, 0, 0, {{"ETag", "\"v2\""}, {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}}};
    });
    HttpGet request(server.url(QStringLiteral("/old")), kNetwork);
    std::optional<HttpHead> seen;
    request.onHead([&](const HttpHead& head) { seen = head; });
    const HttpHead head = runTask(request.get(&never));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->status, 200);
    EXPECT_EQ(head.header("etag"), QByteArray("\"v2\"")) << "names compare without letter case";
    EXPECT_EQ(head.header("Last-Modified"), QByteArray("Wed, 16 Dec 2026 10:00:00 GMT"));
    EXPECT_EQ(head.header("Content-Range"), std::nullopt);
    EXPECT_EQ(head.contentLength, 4);
}

// --- resuming ---

struct Resumed {
    ScratchDir dir;
    QString path = dir.file(QStringLiteral("a.partial.zip"));
    QString validator = path + QStringLiteral(".validator");
    std::vector<DownloadProgress> reports;

    void run(const QString& url, const QByteArray& body) {
        HttpSession session(kNetwork);
        runTask(downloadZip(
            ArchiveDownload{url, path, sha256Hex(body), std::nullopt, validator, {}},
            [this](const DownloadProgress& p) { reports.push_back(p); }, session, never));
    }
    // Received counts between retries, which must never go down but on a restart.
    int backwardSteps() const {
        int steps = 0;
        for (size_t i = 1; i < reports.size(); ++i) steps += reports[i].received < reports[i - 1].received;
        return steps;
    }
    bool announcedRetry() const {
        return std::any_of(reports.begin(), reports.end(), [](const DownloadProgress& p) { return p.nextTry == 2; });
    }
};

struct CutCase {
    const char* name;
    bool honoursRange;
    double cutAt;       // share of the object
    double maxServed;   // bytes served in all, as a share of the object
    int backwardSteps;  // a server that ignores ranges makes the bar start again once
};

class CutOnceTest : public ::testing::TestWithParam<CutCase> {};

// A connection cut once: the same run completes, from where it stopped when the server
// honours ranges, from zero when it ignores them.
TEST_P(CutOnceTest, SameRunCompletes) {
    ObjectOrigin origin{pattern(5'000'000)};
    origin.honoursRange = GetParam().honoursRange;
    origin.cuts = 1;
    origin.cutAfter = qint64(origin.body.size() * GetParam().cutAt);
    FaultServer server([&](const FaultRequest& request) { return origin.answer(request); });
    Resumed r;
    LogTail log;
    r.run(server.url(QStringLiteral("/a.zip")), origin.body);
    EXPECT_EQ(readFile(r.path), origin.body);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[1].header("Range"), "bytes=" + QByteArray::number(origin.cutAfter) + '-');
    EXPECT_EQ(server.requests()[1].header("If-Range"), origin.etag);
    EXPECT_LE(origin.served, qint64(origin.body.size() * GetParam().maxServed));
    EXPECT_EQ(r.backwardSteps(), GetParam().backwardSteps);
    EXPECT_TRUE(r.announcedRetry());
    EXPECT_TRUE(log.has(QStringLiteral("[retry] ")));
    std::printf("[ figures ] %s: served %.3f of the archive\n", GetParam().name,
                double(origin.served) / double(origin.body.size()));
}

INSTANTIATE_TEST_SUITE_P(Origins, CutOnceTest,
                         ::testing::Values(CutCase{"At90Percent", true, 0.9, 1.05, 0},
                                           CutCase{"AtTheFirstByte", true, 0.0000002, 1.05, 0},
                                           CutCase{"RangeIgnored", false, 0.5, 1.55, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resume, CutEveryTimeFailsAfterTheLastTry) {
    ObjectOrigin origin{pattern(2'000'000)};
    origin.cuts = 1'000;
    origin.cutAfter = 300'000;
    FaultServer server([&](const FaultRequest& request) { return origin.answer(request); });
    Resumed r;
    try {
        r.run(server.url(QStringLiteral("/a.zip")), origin.body);
        FAIL() << "completed a download that never completes";
    } catch (const NetworkFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::connectionLost);
        EXPECT_TRUE(failure.message().startsWith(QStringLiteral("연결이 끊김"))) << failure.message().toStdString();
    }
    EXPECT_EQ(server.requests().size(), kNetwork.downloadTries);
    EXPECT_EQ(QFile(r.path).size(), 1'500'000) << "what was received stays for the next run";
    EXPECT_TRUE(QFile::exists(r.validator));
}

// What an earlier run left: the file's bytes and the validator they were fetched under.
void leavePartial(const Resumed& r, const QByteArray& bytes, const QByteArray& etag) {
    writeFile(r.path, bytes);
    writeFile(r.validator, "etag\n" + etag + '\n');
}

TEST(Resume, KeptPartialIsContinuedAndHashedWhole) {
    ObjectOrigin origin{pattern(4'000'000)};
    FaultServer server([&](const FaultRequest& request) { return origin.answer(request); });
    Resumed r;
    leavePartial(r, origin.body.left(3'200'000), origin.etag);
    LogTail log;
    r.run(server.url(QStringLiteral("/a.zip")), origin.body);
    EXPECT_EQ(readFile(r.path), origin.body);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].header("Range"), QByteArray("bytes=3200000-"));
    EXPECT_EQ(origin.served, 800'000);
    ASSERT_FALSE(r.reports.empty());
    EXPECT_EQ(r.reports.front().received, 3'200'000) << "the bar starts where the last run stopped";
    EXPECT_TRUE(log.has(QStringLiteral("[resume] 이전 실행이 받은 3200000 바이트부터 이어받음")));
}

struct KeptCase {
    const char* name;
    QByteArray kept;      // the partial's bytes, made from the object's first bytes or not
    QByteArray keptEtag;  // its validator
};

class KeptPartialTest : public ::testing::TestWithParam<KeptCase> {};

// A partial that no longer fits the object is dropped and the object fetched whole.
TEST_P(KeptPartialTest, StartsAfresh) {
    ObjectOrigin origin{pattern(1'000'000)};
    origin.etag = "\"v2\"";
    FaultServer server([&](const FaultRequest& request) { return origin.answer(request); });
    Resumed r;
    leavePartial(r, GetParam().kept, GetParam().keptEtag);
    r.run(server.url(QStringLiteral("/a.zip")), origin.body);
    EXPECT_EQ(readFile(r.path), origin.body);
    EXPECT_EQ(readFile(r.validator), QByteArray("etag\n\"v2\"\n"));
    EXPECT_EQ(origin.served, origin.body.size()) << "the whole object, once";
}

INSTANTIATE_TEST_SUITE_P(Partials, KeptPartialTest,
                         ::testing::Values(KeptCase{"ObjectChanged", QByteArray(300'000, 'o'), "\"v1\""},
                                           KeptCase{"LongerThanTheObject", QByteArray(1'200'000, 'o'), "\"v2\""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run stopped after its download keeps the whole archive: the next asks from its end, the
// server says there is nothing there, and the digest over the kept file decides.
TEST(Resume, WholeKeptArchiveIsNotFetchedAgain) {
    ObjectOrigin origin{pattern(1'500'000)};
    FaultServer server([&](const FaultRequest& request) { return origin.answer(request); });
    Resumed r;
    leavePartial(r, origin.body, origin.etag);
    LogTail log;
    r.run(server.url(QStringLiteral("/a.zip")), origin.body);
    EXPECT_EQ(readFile(r.path), origin.body);
    EXPECT_EQ(origin.served, 0);
    EXPECT_TRUE(log.has(QStringLiteral("[resume] 이전 실행이 이미 끝까지 받음")));

    leavePartial(r, QByteArray(origin.body.size(), 'x'), origin.etag);
    try {
        r.run(server.url(QStringLiteral("/a.zip")), origin.body);
        FAIL() << "accepted kept bytes of the right length but the wrong digest";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::digestMismatch);
    }
}

// A wrong prefix under a matching validator (a server that lied, a damaged disk) costs a
// download, never an install: the digest covers the whole file.
TEST(Resume, WrongPrefixFailsTheDigest) {
    ObjectOrigin origin{pattern(1'000'000)};
    FaultServer server([&](const FaultRequest& request) { return origin.answer(request); });
    Resumed r;
    leavePartial(r, QByteArray(500'000, 'x'), origin.etag);
    try {
        r.run(server.url(QStringLiteral("/a.zip")), origin.body);
        FAIL() << "accepted a spliced archive";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::digestMismatch);
    }
}

TEST(Resume, ContentRangeIsReadStrictly) {
    EXPECT_EQ(ContentRange::parse("bytes 10-99/100")->start, 10);
    EXPECT_EQ(ContentRange::parse("bytes 10-99/100")->total, 100);
    EXPECT_EQ(ContentRange::parse("bytes 0-9/*")->total, std::nullopt);
    for (const QByteArray bad : {"bytes 10-9/100", "bytes 0-100/100", "bytes */100", "items 0-1/2", "bytes -1-2/3", ""})
        EXPECT_FALSE(ContentRange::parse(bad).has_value()) << bad.constData();
    EXPECT_EQ(ContentRange::unsatisfiedLength("bytes */100"), 100);
    for (const QByteArray bad : {"bytes 0-9/100", "bytes */*", "bytes */-1", ""})
        EXPECT_FALSE(ContentRange::unsatisfiedLength(bad).has_value()) << bad.constData();
}

// Against nginx, which honours If-Range: a kept partial of the same object is continued;
// once the object changed (new ETag) it is sent whole and the partial dropped.
TEST(Resume, AgainstNginx) {
    for (const bool changed : {false, true}) {
        ScratchDir bucket;
        const QByteArray first = pattern(3'000'000);
        writeFile(bucket.file(QStringLiteral("a.zip")), first);
        NginxBucket nginx(bucket.path());
        const QString url = nginx.baseUrl() + QStringLiteral("/a.zip");
        Resumed r;
        r.run(url, first);  // leaves the validator nginx sent
        QFile(r.path).resize(2'400'000);
        QByteArray now = first;
        if (changed) {
            now = pattern(3'000'001);
            QThread::sleep(1);  // a new modification time, so a new ETag
            writeFile(bucket.file(QStringLiteral("a.zip")), now);
        }
        LogTail log;
        r.reports.clear();
        r.run(url, now);
        EXPECT_EQ(readFile(r.path), now) << "changed: " << changed;
        EXPECT_TRUE(log.has(QStringLiteral("[resume] 이전 실행이 받은 2400000 바이트부터 이어받음")));
        EXPECT_EQ(log.has(QStringLiteral("[resume] 서버가 처음부터 보냄")), changed);
        ASSERT_FALSE(r.reports.empty());
        if (changed) {
            EXPECT_LT(r.reports.front().received, 2'400'000) << "started again from zero";
        } else {
            EXPECT_EQ(r.reports.front().received, 2'400'000) << "went on from the kept bytes";
        }
        // Once whole, a later run asks from the end and fetches nothing more.
        LogTail again;
        r.run(url, now);
        EXPECT_TRUE(again.has(QStringLiteral("[resume] 이전 실행이 이미 끝까지 받음"))) << "changed: " << changed;
        EXPECT_EQ(readFile(r.path), now);
    }
}

}  // namespace
