// The freeze bound: a build with timestamp keys installs only from a manifest a fresh
// signed timestamp names; else it launches what is installed, or says why. The timestamp
// text itself, and the publisher's job that writes it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "decide/release_freshness.h"
#include "pipeline/installer.h"
#include "publish/publisher.h"
#include "publish/signing_key.h"
#include "publish/timestamper.h"
#include "release/release_timestamp.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/runtime_paths.h"
#include "support/install_fixture.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/target.h"

using namespace vantle;
using namespace vantle::test;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::sys_seconds;

namespace {

// Both pairs are made on the first call, whichever is asked for, and serve the whole run. The
// folder is declared first because the key files are written into it, and statics are destroyed in
// reverse order, so it goes last.
const publish::SigningKey& keyOf(publish::KeyUse use) {
    static ScratchDir dir;
    static const publish::SigningKey timestamp(
        publish::generateSigningKey(dir.path(), publish::KeyUse::timestamp).path);
    static const publish::SigningKey release(publish::generateSigningKey(dir.path(), publish::KeyUse::release).path);
    return use == publish::KeyUse::timestamp ? timestamp : release;
}

// Cut to whole seconds, because the timestamp text carries nothing finer.
sys_seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

TEST(ReleaseTimestamp, TextReadsBackAndRefusesAnythingElse) {
    ReleaseTimestamp stamp;
    stamp.manifestSha256 = sha256Hex(QByteArray("manifest"));
    stamp.platform = QStringLiteral("macos");
    stamp.expires = *parseUtcTime(QStringLiteral("2026-12-25T08:00:00Z"));
    stamp.counter = 42;
    // Signed last, because the message is built from the other fields; changing one of them
    // afterwards would leave a signature that no longer fits.
    stamp.signature = keyOf(publish::KeyUse::timestamp).sign(timestampSigningMessage(stamp));
    const QByteArray text = timestampText(stamp);
    EXPECT_TRUE(text.startsWith("vantle-release-timestamp-v1\nmanifest=" + stamp.manifestSha256.toLatin1() +
                                "\nplatform=macos\nexpires=2026-12-25T08:00:00Z\ncounter=42\nsignature="));
    const ReleaseTimestamp back = parseTimestamp(text);
    EXPECT_EQ(timestampText(back), text);
    // The same text is checked against two keys: only the key that signed it counts, and a release
    // key can't stand in for a timestamp key.
    EXPECT_TRUE(timestampSignedByOneOf(back, {keyOf(publish::KeyUse::timestamp).publicKey()}));
    EXPECT_FALSE(timestampSignedByOneOf(back, {keyOf(publish::KeyUse::release).publicKey()}));
    // Each text carries one defect: nothing at all, a lost final line break, another version, a
    // negative counter, a time without its Z, month 13, a misspelt field, a line too many.
    // replace() edits in place, hence the copies of text.
    for (const QByteArray& bad :
         {QByteArray(), text.chopped(1), QByteArray(text).replace("-v1", "-v2"), QByteArray(text).replace("=42", "=-1"),
          QByteArray(text).replace("08:00:00Z", "08:00:00"), QByteArray(text).replace("12-25", "13-25"),
          QByteArray(text).replace("platform=", "platfrm="), text + "extra=1\n"})
        EXPECT_THROW(parseTimestamp(bad), FormatFailure) << bad.toStdString();
    // 2024 is a leap year and 2023 is not, so the same day of the year is read once and refused
    // once.
    EXPECT_EQ(formatUtcTime(*parseUtcTime(QStringLiteral("2024-02-29T23:59:59Z"))),
              QStringLiteral("2024-02-29T23:59:59Z"));
    EXPECT_FALSE(parseUtcTime(QStringLiteral("2023-02-29T00:00:00Z")));
}

// What the bucket serves beside the manifest.
struct StampCase {
    // Becomes part of the GoogleTest name, so it has to be unique and free of spaces and
    // punctuation.
    const char* name;
    // The timestamp for the manifest's bytes; empty: none (404).
    std::function<QByteArray(const QByteArray& manifest)> stamp;
    // Zero writes no counter file, as on a machine that has not yet taken a timestamp.
    std::uint64_t seenBefore;  // the machine's highest counter before the run
    const char* why;           // the refusal's reason; nullptr: taken
};

// Builds a complete, correctly signed timestamp. Each argument can be wrong by itself while the
// signature still covers what the text says, so a refusal comes from the check the case is about.
QByteArray stampFor(const QByteArray& manifest, sys_seconds expires, std::uint64_t counter,
                    publish::KeyUse use = publish::KeyUse::timestamp,
                    const QString& platform = QStringLiteral("macos")) {
    ReleaseTimestamp stamp;
    stamp.manifestSha256 = sha256Hex(manifest);
    stamp.platform = platform;
    stamp.expires = expires;
    stamp.counter = counter;
    stamp.signature = keyOf(use).sign(timestampSigningMessage(stamp));
    return timestampText(stamp);
}

// The parameter pairs a case with whether an older version is already installed. The server's
// answers come from the members below, which have to be filled before install() runs.
class Freshness : public InstallFixture, public ::testing::WithParamInterface<std::tuple<StampCase, bool>> {
public:
    void SetUp() override {
        makeBundle(work.file(QStringLiteral("src/Corvane.app")), QStringLiteral("2.0.0"), QStringLiteral("Corvane"));
        makeZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("src")), {QStringLiteral("Corvane.app")});
        // The archive is read before the manifest is written, since the manifest carries its
        // digest.
        archive = readFile(work.file(QStringLiteral("a.zip")));
        manifest = QStringLiteral(R"({"id":"corvane","name":"Corvane","latestVersion":"2.0.0",)"
                                  R"("platforms":{"macos":{"url":"%1","sha256":"%2"}}})")
                       .arg(server.url(QStringLiteral("/bucket/a.zip")), sha256Hex(archive))
                       .toUtf8();
        // Gives this build a timestamp key, which is what puts its installs under the freshness
        // check.
        target.timestampPublicKeys = {keyOf(publish::KeyUse::timestamp).publicKey()};
    }
    FaultResponse respond(const FaultRequest& request) override {
        // Matched up to the question mark, so a request for the manifest without a query string
        // falls through to the 404. The timestamp is matched the same way.
        if (request.target.startsWith("/bucket/corvane/manifest.macos.json?")) return FaultResponse{200, manifest};
        // With no stamp set, the request falls through to the 404, which is how the Missing case
        // gets its reason.
        if (request.target.startsWith("/bucket/corvane/manifest.macos.timestamp?") && !stamp.isEmpty())
            return FaultResponse{200, stamp};
        if (request.target == "/bucket/a.zip") {
            origin.body = archive;
            return origin.answer(request);
        }
        return FaultResponse{404, "no"};
    }
    // The name holds both app and platform, so each pair keeps a counter of its own.
    QString counterFile() const {
        return home.file(QStringLiteral(".vantle-store/installed/corvane.macos.timestamp-counter"));
    }

    QByteArray archive;
    QByteArray manifest;
    QByteArray stamp;
};

TEST_P(Freshness, TakesOnlyAManifestAFreshTimestampNames) {
    const auto& [given, installed] = GetParam();
    const QString bundle = root + QStringLiteral("/Corvane.app");
    // Older than the 2.0.0 on offer, so the version found afterwards tells whether the install
    // went ahead.
    if (installed) makeBundle(bundle, QStringLiteral("1.0.0"), QStringLiteral("Corvane"));
    if (given.seenBefore) writeFile(counterFile(), QByteArray::number(qulonglong(given.seenBefore)) + '\n');
    // Made only now, because the manifest holds the test server's URL and the digest of an archive
    // built in SetUp.
    stamp = given.stamp(manifest);
    LogTail log;
    if (!given.why) {
        EXPECT_EQ(install().road, InstallRoad::fresh);
        EXPECT_EQ(versionOf(bundle), QStringLiteral("2.0.0"));
        // A taken timestamp raises the stored counter to its own: the Valid case starts from 2 and
        // ends at 3.
        EXPECT_EQ(readFile(counterFile()).trimmed().toULongLong(), parseTimestamp(stamp).counter);
        return;
    }
    // Compared only as the beginning of the message. Reasons that end in an open bracket leave out
    // the detail that follows.
    const QString refusal = QStringLiteral("릴리스 정보가 오래됨: ") + QString::fromUtf8(given.why);
    if (installed) {
        // With a version to fall back on, a refusal is no exception: install() returns the path of
        // the old bundle, and that bundle must be untouched.
        const InstallResult result = install();
        EXPECT_EQ(result.road, InstallRoad::stale);
        EXPECT_EQ(result.report.reason, DecisionReason::stale);
        EXPECT_EQ(result.appPath, bundle);
        EXPECT_EQ(versionOf(bundle), QStringLiteral("1.0.0"));
        EXPECT_TRUE(log.has(QStringLiteral("[stale] ") + refusal))
            << log.entries().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.has(
            QStringLiteral("[install] InstallStage.done 릴리스 정보가 오래되어 설치된 버전을 실행함 (v1.0.0)")));
    } else {
        try {
            install();
            // Reached only when install() returns. Nothing is installed to fall back on here, so
            // the refusal has to come out as a StateFailure.
            ADD_FAILURE() << "installed";
        } catch (const StateFailure& failure) {
            EXPECT_EQ(failure.code(), FailureCode::releaseInfoStale);
            EXPECT_TRUE(failure.message().startsWith(refusal)) << failure.message().toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(bundle));
    }
    EXPECT_EQ(requestsFor("/bucket/a.zip"), 0) << "refused before the archive is asked for";
    // Among the refused cases only the replayed one has a counter beforehand: 4 is offered, 5 was
    // seen, and 5 must still be there, or a replay could lower the bar for the next one.
    if (given.seenBefore) {
        EXPECT_EQ(readFile(counterFile()).trimmed().toULongLong(), given.seenBefore);
    }
}

// The stamps are functions so that now() is read when a case runs, not when the table is built.
// The expiry cases stand on both sides of each limit: expired for 55 minutes is taken and for 2
// hours refused; good for 31 days and 50 minutes is taken and for 32 days refused.
// NamesAnotherManifest adds a single space, which leaves the JSON's meaning alone but changes its
// digest.
const StampCase kStamps[] = {
    {"Valid", [](const QByteArray& m) { return stampFor(m, now() + days(7), 3); }, 2, nullptr},
    {"ExpiredWithinTheClocksTolerance",
     [](const QByteArray& m) { return stampFor(m, now() - hours(1) + std::chrono::minutes(5), 1); }, 0, nullptr},
    {"Expired", [](const QByteArray& m) { return stampFor(m, now() - hours(2), 1); }, 0, "타임스탬프가 만료됨 ("},
    {"GoodForAMonthAndTheClocksTolerance",
     [](const QByteArray& m) { return stampFor(m, now() + days(31) + std::chrono::minutes(50), 1); }, 0, nullptr},
    {"GoodForTooLong", [](const QByteArray& m) { return stampFor(m, now() + days(32), 1); }, 0,
     "타임스탬프의 만료가 너무 멂 ("},
    {"NamesAnotherManifest", [](const QByteArray& m) { return stampFor(m + ' ', now() + days(7), 1); }, 0,
     "타임스탬프가 받은 manifest 의 것이 아님"},
    {"OfAnotherPlatform",
     [](const QByteArray& m) {
         // The digest, expiry and signature are all right, so only the platform can be the reason.
         return stampFor(m, now() + days(7), 1, publish::KeyUse::timestamp, QStringLiteral("windows"));
     },
     0, "타임스탬프가 다른 플랫폼 (windows) 의 것임"},
    {"ReplayedLowerCounter", [](const QByteArray& m) { return stampFor(m, now() + days(7), 4); }, 5,
     "타임스탬프의 카운터 4 이 이 컴퓨터가 본 5 보다 낮음"},
    {"SignedByTheReleaseKey",
     [](const QByteArray& m) { return stampFor(m, now() + days(7), 1, publish::KeyUse::release); }, 0,
     "타임스탬프의 서명이 맞지 않음"},
    {"Missing", [](const QByteArray&) { return QByteArray(); }, 0, "타임스탬프를 받지 못함 (HTTP 404)"},
    {"Malformed", [](const QByteArray&) { return QByteArray("vantle-release-timestamp-v1\n"); }, 0,
     "타임스탬프의 형식이 맞지 않음 ("},
};

// Every case runs twice, without and with an installed version, under names such as
// Expired_NothingInstalled and Expired_Installed.
INSTANTIATE_TEST_SUITE_P(Cases, Freshness, ::testing::Combine(::testing::ValuesIn(kStamps), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Installed" : "_NothingInstalled");
                         });

// The job: one timestamp per manifest file of the app its release keys signed, each naming
// its manifest, with a counter of its own above every one before; an expiry out of
// bounds and a key inside the bucket are refused.
TEST(TimestampJob, SignsEachVerifiedManifestWithAGrowingCounter) {
    ScratchDir bucket, work;
    // The keys live outside the bucket, because the job refuses a signing key that lies inside it,
    // as the end of this test shows.
    static ScratchDir keys;
    const QString releaseKey =
        publish::generateSigningKey(keys.file(QStringLiteral("r")), publish::KeyUse::release).path;
    const QString key = publish::generateSigningKey(keys.file(QStringLiteral("t")), publish::KeyUse::timestamp).path;
    makeBundle(work.file(QStringLiteral("2/Corvane.app")), QStringLiteral("2.0.0"), QStringLiteral("Corvane"));
    // Signed with the release key, as a release engineer publishes.
    const auto publishSigned = [&](const QString& bundle, const QString& channel) {
        publish::PublishOptions release;
        release.bundle = bundle;
        release.bucket = bucket.path();
        release.id = QStringLiteral("corvane");
        release.platform = QStringLiteral("macos");
        release.baseUrl = QStringLiteral("https://example.invalid/bucket");
        // Without a channel the manifest is manifest.macos.json; with beta it is
        // manifest.macos.beta.json.
        release.channel = channel;
        release.signingKey = releaseKey;
        publish::publish(release);
    };
    for (const QString& channel : {QString(), QStringLiteral("beta")})
        publishSigned(work.file(QStringLiteral("2/Corvane.app")), channel);
    // Lies beside the manifests but isn't one; the count of two written timestamps below shows
    // that the job passes over it.
    writeFile(bucket.file(QStringLiteral("corvane/other.json")), "{}");
    // The fourth value lists the release keys whose manifests the job will vouch for. With no
    // fixed expiry given, the 7 sets the lifetime in days.
    publish::TimestampOptions options{bucket.path(),
                                      QStringLiteral("corvane"),
                                      key,
                                      {publish::SigningKey(releaseKey).publicKey()},
                                      std::nullopt,
                                      7,
                                      {}};
    // Reads the file anew on each call, so it shows what the latest run left in the bucket.
    const auto stampOf = [&](const char* name) {
        return parseTimestamp(
            readFile(bucket.file(QStringLiteral("corvane/manifest.%1.timestamp").arg(QLatin1String(name)))));
    };
    std::uint64_t last = 0;
    for (int round = 1; round <= 2; ++round) {
        const publish::TimestampRun run = publish::writeTimestamps(options);
        ASSERT_EQ(run.written.size(), 2u);
        EXPECT_TRUE(run.refused.isEmpty()) << run.refused.join(QLatin1Char('\n')).toStdString();
        // Held fixed for the round, so both stamps are measured against the rounds before and not
        // against each other. In the first round it is 0, so counters must start at 1 or higher.
        const std::uint64_t before = last;
        for (const char* name : {"macos", "macos.beta"}) {
            const ReleaseTimestamp stamp = stampOf(name);
            EXPECT_EQ(stamp.platform, QLatin1String(name));
            EXPECT_EQ(
                stamp.manifestSha256,
                sha256Hex(readFile(bucket.file(QStringLiteral("corvane/manifest.%1.json").arg(QLatin1String(name))))));
            EXPECT_GT(stamp.counter, before);
            last = std::max(last, stamp.counter);
            // Seven days are 604800 seconds; the 60 seconds of leeway cover the time between the
            // job's reading of the clock and this one.
            EXPECT_NEAR(double((stamp.expires - now()).count()), double(std::chrono::seconds(days(7)).count()), 60);
            EXPECT_TRUE(timestampSignedByOneOf(stamp, {publish::SigningKey(key).publicKey()}));
        }
    }
    // The mask follows Qt's layout, one hex digit each for group and others, and is not the octal
    // 077. No bit of it may be set.
    EXPECT_EQ(QFileInfo(key + QStringLiteral(".state")).permissions() & 0x0077, 0) << "the job's own, beside its key";

    // What the bucket says is not the job's to believe: an edited manifest, an older one put
    // back, a counter planted near the top of what installers read.
    const QString stable = bucket.file(QStringLiteral("corvane/manifest.macos.json"));
    // Kept so that the genuine 2.0.0 manifest, signature included, can be put back twice further
    // down.
    const QByteArray signedManifest = readFile(stable);
    // The version changes but the signature stays, so it no longer fits the text.
    writeFile(stable, QByteArray(signedManifest).replace("\"2.0.0\"", "\"2.0.1\""));
    ReleaseTimestamp planted = stampOf("macos.beta");
    // Fits in an unsigned 64-bit integer but not in a signed one. It is signed with a key other
    // than the job's own.
    planted.counter = 9'999'999'999'999'999'998ULL;
    planted.signature = keyOf(publish::KeyUse::timestamp).sign(timestampSigningMessage(planted));
    writeFile(bucket.file(QStringLiteral("corvane/manifest.macos.beta.timestamp")), timestampText(planted));
    const QByteArray stableStamp = readFile(bucket.file(QStringLiteral("corvane/manifest.macos.timestamp")));
    publish::TimestampRun run = publish::writeTimestamps(options);
    ASSERT_EQ(run.refused.size(), 1);
    EXPECT_TRUE(run.refused.front().contains(QStringLiteral("signatureV2 does not verify")))
        << run.refused.front().toStdString();
    // A refused manifest keeps the timestamp it had; the job neither renews nor removes it.
    EXPECT_EQ(readFile(bucket.file(QStringLiteral("corvane/manifest.macos.timestamp"))), stableStamp);
    // The refused manifest uses up no number, so beta gets the one right after the highest of the
    // two rounds.
    EXPECT_EQ(stampOf("macos.beta").counter, last + 1) << "the planted counter was not the job's";

    // A newer release vouched for, then the old one put back.
    makeBundle(work.file(QStringLiteral("3/Corvane.app")), QStringLiteral("3.0.0"), QStringLiteral("Corvane"));
    // Undoes the edit, so that 3.0.0 is published over a genuine manifest.
    writeFile(stable, signedManifest);
    publishSigned(work.file(QStringLiteral("3/Corvane.app")), QString());
    // This run is needed for the next check: it is where the job sees 3.0.0, against which the old
    // manifest is then measured.
    ASSERT_TRUE(publish::writeTimestamps(options).refused.isEmpty());
    // The signature on this manifest is valid, so only its age can get it refused.
    writeFile(stable, signedManifest);
    run = publish::writeTimestamps(options);
    ASSERT_EQ(run.refused.size(), 1);
    EXPECT_TRUE(run.refused.front().contains(QStringLiteral("older than 3.0.0"))) << run.refused.front().toStdString();

    // Only what installers take: not past, at most a month ahead.
    const QByteArray before = readFile(bucket.file(QStringLiteral("corvane/manifest.macos.beta.timestamp")));
    // One second past is already too late here, although installers still take a stamp that
    // expired 55 minutes ago: the clock tolerance belongs to them and not to the job.
    for (const sys_seconds refused : {now() - std::chrono::seconds(1), now() + days(31) + hours(1)}) {
        options.expires = refused;
        // A bad expiry stops the whole run with an exception, unlike a bad manifest, which is only
        // listed in refused while the others are stamped.
        EXPECT_THROW(publish::writeTimestamps(options), StateFailure);
    }
    EXPECT_EQ(readFile(bucket.file(QStringLiteral("corvane/manifest.macos.beta.timestamp"))), before);
    // Cleared so that the exception below can come only from where the key lies.
    options.expires.reset();
    options.keyPath = bucket.file(QStringLiteral("corvane/timestamp-signing.key"));
    // A copy of the working key, so its content gives no cause for refusal; only its place inside
    // the bucket does.
    QFile::copy(key, options.keyPath);
    EXPECT_THROW(publish::writeTimestamps(options), StateFailure);
}

}  // namespace
