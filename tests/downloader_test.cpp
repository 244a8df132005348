#include "installer/downloader.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTimer>

#include "installer/downloader_p.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/http_client.h"
#include "support/async.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"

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
    detail::ProgressSchedule schedule(GetParam().total);
    std::vector<std::int64_t> reported;
    for (std::int64_t chunk : GetParam().chunks)
        if (auto report = schedule.add(chunk)) {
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
        runTask(downloadZip(
            url, destination, std::move(expected),
            [this](const DownloadProgress& p) { reports.emplace_back(p.received, p.total); }, kNetwork, never));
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
        EXPECT_EQ(failure.message(), QStringLiteral("다운로드 실패 %1").arg(status));
        EXPECT_EQ(failure.url(), server.url(QStringLiteral("/a.zip")));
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
    EXPECT_THROW(runTask(downloadZip(
                     server.url(QStringLiteral("/a")), destination, std::nullopt,
                     [](const DownloadProgress&) { throw StateFailure(QStringLiteral("stop")); }, kNetwork, never)),
                 StateFailure);
    EXPECT_EQ(QFile(destination).size(), 1'048'576);
}

TEST(DownloadZip, UnwritableDestinationIsAFileSystemFailure) {
    FaultServer server([](const FaultRequest&) { return FaultResponse{200, "x"}; });
    EXPECT_THROW(runTask(downloadZip(
                     server.url(QStringLiteral("/a")), QStringLiteral("/nonexistent-dir/a.zip"), std::nullopt,
                     [](const DownloadProgress&) {}, kNetwork, never)),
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

}  // namespace
