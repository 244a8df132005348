/*
 * Checks how a release manifest is parsed, written, covered by a signed text and fetched. The
 * parsing table feeds literal documents to parseManifest and expects either particular platform
 * entries or one of two failure types. The writer test runs toJson and parseManifest in a circle.
 * The fetch tests send fetchManifestOnce to local servers that record requests and can redirect,
 * cut off or oversize the answer. Most of those servers reply with the same valid document, so a
 * refusal comes from the transport or the status and not from the content.
 */
#include "release/manifest.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "release/release_signature.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "support/async.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"
#include "transfer/release_fetch.h"

using namespace vantle;
using namespace vantle::test;

namespace {

const Cancellation never;

// typeFailure is for well-formed JSON of the wrong shape, such as a missing id or a top-level
// null; formatFailure is for bytes that are not valid JSON or UTF-8 at all.
enum class Outcome { ok, typeFailure, formatFailure };

// Cases are filled by position. A successful case may stop after outcome, but a failing one has to
// spell out the unused fields to reach failureMentions. Left at its default, failureMentions is
// the empty string, which every message contains, so such a case checks only the failure type.
struct DocumentCase {
    const char* name;
    QByteArray body;
    Outcome outcome;
    QStringList platformKeys = {};         // for ok: in order
    bool hasMacos = false;                 // for ok
    std::optional<QString> macosSha = {};  // for ok with macos
    const char* failureMentions = "";      // for failures: part of the message
};

// The adjacent raw strings join without a line break. The digest is in upper case on purpose: the
// Full case expects AB12 back, so parsing must not change its case.
const QByteArray kFull =
    R"({"id":"corvane","name":"Corvane","latestVersion":"2.4.0","releaseNotes":"Faster start-up.",)"
    R"("platforms":{"macos":{"url":"https://example.invalid/c.zip","sha256":"AB12"}}})";

class ManifestDocumentTest : public ::testing::TestWithParam<DocumentCase> {};

// The expected outcome is checked on every path: after a normal return and in both handlers. An
// exception of another type is left to the test framework, which reports it as a failure.
TEST_P(ManifestDocumentTest, Parses) {
    const DocumentCase& c = GetParam();
    try {
        const AppManifest manifest = parseManifest(c.body);
        // ASSERT rather than EXPECT: if a document that should fail is parsed, the test ends here
        // instead of comparing fields that the case never filled in.
        ASSERT_EQ(c.outcome, Outcome::ok) << "parsed, but a failure was expected";
        QStringList keys;
        // Keys are collected in the order the manifest holds them and compared as a list, so a
        // parser that sorted platforms would fail PlatformOrderKept, which expects z, a, macos.
        for (const auto& [key, asset] : manifest.platforms) keys << key;
        EXPECT_EQ(keys, c.platformKeys);
        const auto macos = manifest.assetFor(QStringLiteral("macos"));
        EXPECT_EQ(macos.has_value(), c.hasMacos);
        // macosSha is compared only when there is a macos asset. Its default, nullopt, then
        // demands that the digest is absent, as in NullShaMeansUnverified.
        if (macos) {
            EXPECT_EQ(macos->sha256, c.macosSha);
        }
    } catch (const TypeFailure& failure) {
        EXPECT_EQ(c.outcome, Outcome::typeFailure) << failure.text().toStdString();
        EXPECT_TRUE(failure.message().contains(QString::fromUtf8(c.failureMentions))) << failure.text().toStdString();
    } catch (const FormatFailure& failure) {
        // Only the type is checked here; text in failureMentions would go unread for a format
        // failure.
        EXPECT_EQ(c.outcome, Outcome::formatFailure) << failure.text().toStdString();
    }
}

// The required members without the enclosing braces, so that a case can add its own members before
// closing the object. "{" + kHead + "}" is the smallest complete document built from it.
const QByteArray kHead = R"("id":"corvane","name":"Corvane","latestVersion":"2.4.0")";

// A platform entry that is not an object is skipped, but an object without a url fails the whole
// document, even for a platform nobody asks for. PlatformsDecideBeforeId lacks an id as well, yet
// the message must name platforms, which fixes the order of checks. DeepNesting puts 200,000
// nested arrays under an ignored key, so a parser that recursed once per level could exhaust the
// stack. In DuplicateKeyLastWins the digest S can come only from the second platforms object.
INSTANTIATE_TEST_SUITE_P(
    Documents, ManifestDocumentTest,
    ::testing::Values(
        DocumentCase{"Full", kFull, Outcome::ok, {QStringLiteral("macos")}, true, QStringLiteral("AB12")},
        DocumentCase{"NoPlatforms", "{" + kHead + "}", Outcome::ok},
        DocumentCase{"NullPlatforms", "{" + kHead + R"(,"platforms":null})", Outcome::ok},
        DocumentCase{"MacosAsStringSkipped",
                     "{" + kHead + R"(,"platforms":{"macos":"x","linux":{"url":"u"}}})",
                     Outcome::ok,
                     {QStringLiteral("linux")}},
        DocumentCase{"PlatformOrderKept",
                     "{" + kHead + R"(,"platforms":{"z":{"url":"1"},"a":{"url":"2"},"macos":{"url":"3"}}})",
                     Outcome::ok,
                     {QStringLiteral("z"), QStringLiteral("a"), QStringLiteral("macos")},
                     true},
        DocumentCase{"NullShaMeansUnverified",
                     "{" + kHead + R"(,"platforms":{"macos":{"url":"u","sha256":null}}})",
                     Outcome::ok,
                     {QStringLiteral("macos")},
                     true,
                     std::nullopt},
        DocumentCase{"ExtraKeysIgnored",
                     R"({"x":1,)" + kHead + R"(,"platforms":{"macos":{"url":"u","size":3,"extra":{}}},"more":[1]})",
                     Outcome::ok,
                     {QStringLiteral("macos")},
                     true},
        DocumentCase{"ReleaseNotesNull", "{" + kHead + R"(,"releaseNotes":null})", Outcome::ok},
        DocumentCase{"ReleaseNotesNumber",
                     "{" + kHead + R"(,"releaseNotes":3})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "releaseNotes"},
        DocumentCase{"VersionNumber",
                     R"({"id":"c","name":"C","latestVersion":2})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "latestVersion"},
        DocumentCase{
            "NameNull", R"({"id":"c","name":null,"latestVersion":"2"})", Outcome::typeFailure, {}, false, {}, "name"},
        DocumentCase{"IdMissing", R"({"name":"C","latestVersion":"2"})", Outcome::typeFailure, {}, false, {}, "id"},
        DocumentCase{
            "PlatformsArray", "{" + kHead + R"(,"platforms":[]})", Outcome::typeFailure, {}, false, {}, "platforms"},
        DocumentCase{"OtherPlatformWithoutUrl",
                     "{" + kHead + R"(,"platforms":{"windows":{"sha256":"x"},"macos":{"url":"u"}}})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "url"},
        DocumentCase{"ShaNumber",
                     "{" + kHead + R"(,"platforms":{"macos":{"url":"u","sha256":5}}})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "sha256"},
        DocumentCase{"PlatformsDecideBeforeId", R"({"platforms":7})", Outcome::typeFailure, {}, false, {}, "platforms"},
        DocumentCase{"TopLevelArray", "[]", Outcome::typeFailure},
        DocumentCase{"TopLevelNull", "null", Outcome::typeFailure},
        DocumentCase{"NotJson", "{\"id\":", Outcome::formatFailure},
        DocumentCase{"InvalidUtf8InString", "{" + kHead + ",\"releaseNotes\":\"\xC3\x28\"}", Outcome::formatFailure},
        DocumentCase{"DeepNesting",
                     "{" + kHead + ",\"extra\":" + QByteArray(200'000, '[') + QByteArray(200'000, ']') + "}",
                     Outcome::ok},
        DocumentCase{"HugeString",
                     R"({"id":"c","name":")" + QByteArray(16 * 1024 * 1024, 'n') + R"(","latestVersion":"1"})",
                     Outcome::ok},
        DocumentCase{
            "DuplicateKeyLastWins",
            "{" + kHead + R"(,"platforms":{"macos":{"url":"a"}},"platforms":{"macos":{"url":"b","sha256":"S"}}})",
            Outcome::ok,
            {QStringLiteral("macos")},
            true,
            QStringLiteral("S")},
        DocumentCase{"OverlongUtf8", "{" + kHead + ",\"releaseNotes\":\"\xC0\xAF\"}", Outcome::formatFailure},
        // The signed texts' words for an absent value are no value: a text signed for an
        // absent field must not verify with the field present.
        DocumentCase{"MinimumSystemNone",
                     "{" + kHead + R"(,"platforms":{"macos":{"url":"u","minimumSystemVersion":"none"}}})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "minimumSystemVersion"},
        DocumentCase{"DowngradeBoundNone",
                     "{" + kHead + R"(,"platforms":{"macos":{"url":"u","downgradeUpTo":"none"}}})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "downgradeUpTo"},
        DocumentCase{"ChannelDefault",
                     "{" + kHead + R"(,"platforms":{"macos":{"url":"u","channel":"default"}}})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "channel"},
        DocumentCase{"IndexDigestNone",
                     "{" + kHead + R"(,"platforms":{"macos":{"url":"u","indexSha256":"none"}}})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "indexSha256"},
        DocumentCase{"PreviousVersionNone",
                     "{" + kHead + R"(,"platforms":{"macos":{"url":"u","previous":{"url":"p","version":"none"}}}})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "version"},
        DocumentCase{"PreviousMinimumNone",
                     "{" + kHead +
                         R"(,"platforms":{"macos":{"url":"u","previous":{"url":"p","version":"1",)"
                         R"("minimumSystemVersion":"none"}}}})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "minimumSystemVersion"},
        DocumentCase{"VersionNone",
                     R"({"id":"c","name":"C","latestVersion":"none"})",
                     Outcome::typeFailure,
                     {},
                     false,
                     {},
                     "latestVersion"}),
    [](const auto& info) { return std::string(info.param.name); });

// The publisher writes manifests with toJson: what it writes is what the installer reads,
// member by member, in a fixed order.
TEST(ManifestDocument, WriterIsTheReadersInverse) {
    AppManifest manifest;
    manifest.id = QStringLiteral("corvane");
    manifest.name = QStringLiteral("코르바네 \"Q\"");
    manifest.latestVersion = QStringLiteral("2.4.1");
    manifest.releaseNotes = QStringLiteral("첫 릴리스");
    // The trailing underscore is needed because signed is a C++ keyword.
    PlatformAsset signed_;
    signed_.url = QStringLiteral("https://h/a.zip");
    signed_.sha256 = QStringLiteral("ab12");
    signed_.signature = QStringLiteral("c2ln");
    signed_.signatureV2 = QStringLiteral("djI=");
    signed_.size = 7;
    signed_.allowDowngrade = true;
    // Only the url is set. The expected text for linux therefore shows that unset values, and an
    // allowDowngrade of false, are left out altogether and not written as null or false.
    PlatformAsset bare;
    bare.url = QStringLiteral("https://h/b.zip");
    // macos stands before linux, which is not alphabetical, so the expected text also proves that
    // the writer keeps the given order.
    manifest.platforms = {{QStringLiteral("macos"), signed_}, {QStringLiteral("linux"), bare}};
    const std::string text = manifest.toJson().dump();
    EXPECT_EQ(
        text,
        R"({"id":"corvane","name":"코르바네 \"Q\"","latestVersion":"2.4.1","releaseNotes":"첫 릴리스",)"
        R"("platforms":{"macos":{"url":"https://h/a.zip","sha256":"ab12","signature":"c2ln","signatureV2":"djI=",)"
        R"("size":7,"allowDowngrade":true},)"
        R"("linux":{"url":"https://h/b.zip"}}})");
    // The same text goes through the reader, so a member that one side names differently from the
    // other shows up as a lost value.
    const AppManifest back = parseManifest(QByteArray::fromStdString(text));
    EXPECT_EQ(back.id, manifest.id);
    EXPECT_EQ(back.name, manifest.name);
    EXPECT_EQ(back.latestVersion, manifest.latestVersion);
    EXPECT_EQ(back.releaseNotes, manifest.releaseNotes);
    // The lines below dereference the result of assetFor, so the test must stop here if an entry
    // was lost.
    ASSERT_EQ(back.platforms.size(), 2u);
    EXPECT_EQ(back.assetFor(QStringLiteral("macos"))->signature, signed_.signature);
    EXPECT_EQ(back.assetFor(QStringLiteral("macos"))->signatureV2, signed_.signatureV2);
    EXPECT_TRUE(back.assetFor(QStringLiteral("macos"))->allowDowngrade);
    EXPECT_FALSE(back.assetFor(QStringLiteral("linux"))->allowDowngrade);
    EXPECT_EQ(back.assetFor(QStringLiteral("linux"))->sha256, std::nullopt);
    // Clearing the optional must remove the key itself; the reader would accept a null as well,
    // but the writer does not produce one.
    manifest.releaseNotes.reset();
    EXPECT_FALSE(manifest.toJson().contains("releaseNotes"));
}

// --- over the wire ---

// The third signed text is the second's values and the file index's digest.
TEST(ReleaseSignature, ThirdTextCoversTheFileIndex) {
    // Filled by position: id, name, platform, version, digest, size and whether a downgrade is
    // allowed. The digest is given in upper case to show below that it is lowered.
    const SignedRelease release{QStringLiteral("corvane"),
                                QStringLiteral("Corvane"),
                                QStringLiteral("macos"),
                                QStringLiteral("2.0.0"),
                                QString(64, QLatin1Char('A')),
                                1234,
                                false};
    // Both digests go in as capitals and come out in lower case, so the spelling of the hex digits
    // cannot change the signed bytes. Every value has its own line, the last one included, and a
    // false downgrade flag is written as refused.
    EXPECT_EQ(releaseSigningMessageV3(release, QString(64, QLatin1Char('B'))),
              "vantle-release-signature-v3\nid=corvane\nname=Corvane\nplatform=macos\nversion=2.0.0\nsha256=" +
                  QByteArray(64, 'a') + "\nsize=1234\ndowngrade=refused\nindex=" + QByteArray(64, 'b') + "\n");
    EXPECT_TRUE(releaseSigningMessageV3(release, std::nullopt).endsWith("\ndowngrade=refused\nindex=none\n"));
    // Unchecked, this value would give two lines, index=a and index=b, and the text would no
    // longer have one meaning. It must be refused, not escaped.
    EXPECT_THROW(releaseSigningMessageV3(release, QStringLiteral("a\nindex=b")), StateFailure);
}

TEST(FetchManifest, RequestFormAndCacheDefeatingUrl) {
    // The server answers every path alike, so the address the client built has to be checked from
    // the recorded request.
    FaultServer server([](const FaultRequest&) { return FaultResponse{200, kFull}; });
    LogTail log;
    const QString base = server.url(QStringLiteral("/bucket"));
    const AppManifest first = fetchManifestOnce(testTarget(base));
    // The stamp in the query has 13 digits, the present length of a Unix time in milliseconds.
    // Without a pause both fetches could fall into the same millisecond and ask for the same
    // address, and the comparison of the two targets would fail by chance.
    spin(std::chrono::milliseconds(3));
    fetchManifestOnce(testTarget(base));
    EXPECT_EQ(first.name, QStringLiteral("Corvane"));
    EXPECT_EQ(first.latestVersion, QStringLiteral("2.4.0"));
    // ASSERT, because the lines below index both requests.
    ASSERT_EQ(server.requests().size(), 2);
    const FaultRequest& request = server.requests()[0];
    const QUrl url(QString::fromLatin1(request.target));
    EXPECT_EQ(url.path(), QStringLiteral("/bucket/corvane/manifest.macos.json"));
    const QString stamp = QUrlQuery(url).queryItemValue(QStringLiteral("_t"));
    EXPECT_EQ(QUrlQuery(url).queryItems().size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{12}$")).match(stamp).hasMatch()) << stamp.toStdString();
    EXPECT_NE(server.requests()[1].target, request.target);
    EXPECT_EQ(request.header("Cache-Control"), QByteArray("no-cache"));
    // A conditional request could be answered with 304 and no body, which the fetch treats as a
    // failure, so neither header may be sent.
    EXPECT_TRUE(request.header("If-None-Match").isEmpty() && request.header("If-Modified-Since").isEmpty());
    EXPECT_TRUE(log.has(QStringLiteral("manifest GET ") + base + QStringLiteral("/corvane/manifest.macos.json?_t=")));
}

class ManifestStatusTest : public ::testing::TestWithParam<int> {};

TEST_P(ManifestStatusTest, OnlyTwoHundredIsAccepted) {
    const int status = GetParam();
    FaultServer server([status](const FaultRequest&) {
        // 204 and 304 carry no body in HTTP. The other statuses deliver a complete, valid
        // manifest, so only the status can be the reason for refusing it.
        return FaultResponse{status, status == 204 || status == 304 ? QByteArray() : kFull};
    });
    try {
        fetchManifestOnce(testTarget(server.url(QStringLiteral("/b"))));
        FAIL() << "accepted status " << status;
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("manifest 조회 실패 %1").arg(status));
        // Only the beginning is compared, as the stamp after _t= differs on every run.
        EXPECT_TRUE(failure.url().startsWith(server.url(QStringLiteral("/b/corvane/manifest.macos.json?_t="))));
    }
}

// 204 and 206 belong to the success class and must be refused all the same; a check for the 2xx
// range would let them through.
INSTANTIATE_TEST_SUITE_P(Statuses, ManifestStatusTest, ::testing::Values(204, 206, 304, 404, 500));

FaultResponse redirectChain(const FaultRequest& request, const QString& finalBody) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    const QList<QByteArray> parts = request.target.split('?').first().split('/');
    // "/hop/5/corvane/..." splits into "", "hop", "5" and so on, so index 2 is the counter. A
    // missing or non-numeric part gives 0, which ends the chain with an answer.
    const int hop = parts.value(2).toInt();
    if (hop == 0) return {200, finalBody.toUtf8()};
    // The Location is relative to the server, and the trailing /x keeps the counter at index 2 for
    // the next request.
    return {302, {}, true, -1, 0, 0, {{"Location", "/hop/" + QByteArray::number(hop - 1) + "/x"}}};
}

TEST(FetchManifest, FollowsFiveRedirectsRefusesSix) {
    FaultServer server([](const FaultRequest& r) { return redirectChain(r, QString::fromUtf8(kFull)); });
    // The manifest path is appended to the base: /hop/5/corvane/... → 5 hops.
    EXPECT_EQ(fetchManifestOnce(testTarget(server.url(QStringLiteral("/hop/5")))).name, QStringLiteral("Corvane"));
    // Starting at 6 takes six redirects, 6 to 5 down to 1 to 0, one more than allowed. Together
    // with the call above this pins the limit from both sides.
    EXPECT_THROW(fetchManifestOnce(testTarget(server.url(QStringLiteral("/hop/6")))), NetworkFailure);
}

TEST(FetchManifest, RefusesRedirectToPlainHttpAndUntrustedCertificate) {
    FaultServer plain([](const FaultRequest&) {
        return FaultResponse{302, {}, true, -1, 0, 0, {{"Location", "http://127.0.0.1:9/manifest.json"}}};
    });
    EXPECT_THROW(fetchManifestOnce(testTarget(plain.url(QStringLiteral("/b")))), NetworkFailure);
    // This server would deliver a valid manifest, so only its certificate can cause the failure.
    // The empty request list then shows that the connection ended before the client sent its
    // address or headers.
    FaultServer rogue([](const FaultRequest&) { return FaultResponse{200, kFull}; }, /*trusted=*/false);
    EXPECT_THROW(fetchManifestOnce(testTarget(rogue.url(QStringLiteral("/b")))), NetworkFailure);
    EXPECT_TRUE(rogue.requests().isEmpty()) << "no request may cross an unverified connection";
}

TEST(FetchManifest, BodyThatBreaksOffIsATransportFailure) {
    // Twenty bytes are sent under the full declared length. The shortfall has to be noticed before
    // parsing, or the cut JSON would surface as a FormatFailure instead.
    FaultServer server([](const FaultRequest&) { return FaultResponse{200, kFull.left(20), true, kFull.size()}; });
    EXPECT_THROW(fetchManifestOnce(testTarget(server.url(QStringLiteral("/b")))), NetworkFailure);
}

TEST(FetchManifest, BodyPastTheCapIsRefusedWithOrWithoutALength) {
    // Trailing blanks are valid JSON, so size is the only ground for refusal. The cap is 4 × 1024
    // × 1024 = 4194304 bytes, and this body exceeds it by the length of kFull.
    const QByteArray huge = kFull + QByteArray(4 * 1024 * 1024, ' ');
    // With a declared length the size is known from the headers; without one it shows only as
    // bytes arrive. Both must end in the same message.
    for (const bool declared : {true, false}) {
        FaultServer server([&](const FaultRequest&) { return FaultResponse{200, huge, declared, -1, 65'536}; });
        try {
            fetchManifestOnce(testTarget(server.url(QStringLiteral("/b"))));
            FAIL() << "a 4 MiB manifest was accepted";
        } catch (const HttpFailure& failure) {
            EXPECT_EQ(failure.message(), QStringLiteral("manifest 가 너무 큼 (4194304 바이트 초과)"));
        }
    }
}

TEST(FetchManifest, FromRealBucket) {
    ScratchDir bucket;
    // The file's place below the bucket folder mirrors the path the client appends to its base
    // address: the app's id, then manifest.macos.json.
    writeFile(bucket.file(QStringLiteral("corvane/manifest.macos.json")), kFull);
    NginxBucket nginx(bucket.path());
    const AppManifest manifest = fetchManifestOnce(testTarget(nginx.baseUrl()));
    EXPECT_EQ(manifest.assetFor(QStringLiteral("macos"))->url, QStringLiteral("https://example.invalid/c.zip"));
}

}  // namespace
