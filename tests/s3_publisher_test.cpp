// The publisher against a real S3 store on loopback (moto_server), and its signing
// against the protocol's own worked examples.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include "publish/bucket.h"
#include "publish/publisher.h"
#include "publish/s3_client.h"
#include "publish/s3_credentials.h"
#include "publish/s3_signing.h"
#include "release/manifest.h"
#include "shared/failures.h"
#include "support/async.h"
#include "support/scratch.h"
#include "support/servers.h"

using namespace vantle;
using namespace vantle::test;
using publish::S3Fields;
using namespace std::chrono_literals;

namespace {

const QByteArray kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct WorkedExample {
    const char* name;
    QByteArray path;
    S3Fields query;
    S3Fields extraHeaders;
    QByteArray authorization;
};

class S3SigningTest : public ::testing::TestWithParam<WorkedExample> {};

// The S3 documentation's examples: bucket "examplebucket", 24 May 2013, its example key.
TEST_P(S3SigningTest, MatchesTheWorkedExample) {
    const WorkedExample& example = GetParam();
    publish::S3SigningRequest request{"GET",        example.path, example.query,     {},
                                      kEmptySha256, "us-east-1",  "20130524T000000Z"};
    request.headers = S3Fields{{"Host", "examplebucket.s3.amazonaws.com"}} + example.extraHeaders +
                      S3Fields{{"x-amz-content-sha256", kEmptySha256}, {"x-amz-date", "20130524T000000Z"}};
    const publish::S3Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", {}};
    EXPECT_EQ(publish::signatureV4Authorization(request, credentials), example.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, S3SigningTest,
    ::testing::Values(
        WorkedExample{"GetObjectRange",
                      "/test.txt",
                      {},
                      {{"Range", "bytes=0-9"}},
                      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                      "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                      "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        // Unsorted on purpose: the canonical query is sorted.
        WorkedExample{"ListObjects",
                      "/",
                      {{"prefix", "J"}, {"max-keys", "2"}},
                      {},
                      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                      "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                      "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
        WorkedExample{"GetLifecycle",
                      "/",
                      {{"lifecycle", ""}},
                      {},
                      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                      "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                      "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(S3Signing, EncodesAllButUnreservedCharacters) {
    EXPECT_EQ(publish::awsUriEncode("Corvane 2/a+b~c_d-e.zip", true), "Corvane%202/a%2Bb~c_d-e.zip");
    EXPECT_EQ(publish::awsUriEncode("id/", false), "id%2F");
    EXPECT_EQ(publish::awsUriEncode("한", false), "%ED%95%9C");
    EXPECT_EQ(publish::canonicalQuery({{"uploads", ""}, {"prefix", "a b"}}), "prefix=a%20b&uploads=");
}

const QString kTool = QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish");

// An incompressible bundle of `bytes` extra bytes, so the archive keeps that size.
QString bundleOf(const QString& at, const char* version, qsizetype bytes = 0,
                 const QByteArray& program = "#!/bin/sh\necho corvane\n") {
    makeBundle(at, QString::fromLatin1(version), QStringLiteral("app"), program);
    if (bytes > 0) {
        QByteArray noise(bytes, Qt::Uninitialized);
        quint32 x = 99;
        for (char& c : noise) c = char((x = x * 1664525u + 1013904223u) >> 24);
        writeFile(at + QStringLiteral("/Contents/Resources/data.bin"), noise);
    }
    return at;
}

// One store for the suite (it takes seconds to start); each test has its own bucket.
class S3Publish : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (LoopbackS3::available()) store = new LoopbackS3(true);
    }
    static void TearDownTestSuite() {
        delete store;
        store = nullptr;
    }

    void SetUp() override {
        if (!store) GTEST_SKIP() << "moto_server is not installed";
        store->exportCredentials();
        static int buckets = 0;
        bucketName = QStringLiteral("releases-%1").arg(++buckets);
        store->createBucket(bucketName);
    }

    QString bucket() const { return QStringLiteral("s3://%1/apps").arg(bucketName); }
    publish::BucketOptions where() const { return {store->endpoint(), {}, nullptr}; }

    publish::PublishOptions optionsFor(const QString& bundle) const {
        publish::PublishOptions options;
        options.bundle = bundle;
        options.bucket = bucket();
        options.bucketOptions = where();
        options.name = QStringLiteral("Corvane");
        options.id = QStringLiteral("corvane");
        options.platform = QStringLiteral("macos");
        options.baseUrl = QStringLiteral("https://cdn.example.invalid/apps");
        return options;
    }
    publish::VerifyOptions verifyOptions() const {
        return {bucket(),
                QStringLiteral("corvane"),
                QStringLiteral("macos"),
                QStringLiteral("https://cdn.example.invalid/apps"),
                {},
                where()};
    }
    QStringList cliArgs(const QString& bundle) const {
        return {QStringLiteral("--bundle"),   bundle,
                QStringLiteral("--bucket"),   bucket(),
                QStringLiteral("--endpoint"), store->endpoint(),
                QStringLiteral("--base-url"), QStringLiteral("https://cdn.example.invalid/apps")};
    }

    publish::S3Response request(const QByteArray& method, const QString& key, const S3Fields& query = {}) const {
        const publish::S3Client client({bucketName, store->endpoint(), QStringLiteral("us-east-1")},
                                       publish::findS3Credentials());
        publish::S3Request request;
        request.method = method;
        request.key = key;
        request.query = query;
        return client.send(request);
    }
    QByteArray header(const QString& key, const QByteArray& name) const {
        return request("HEAD", key).headers.value(name);
    }
    // Keys of uploads begun and neither completed nor aborted.
    QStringList pendingUploads() const {
        const QByteArray xml = request("GET", {}, {{"uploads", ""}}).body;
        QStringList keys;
        for (qsizetype at = xml.indexOf("<Key>"); at >= 0; at = xml.indexOf("<Key>", at + 1))
            keys << QString::fromUtf8(xml.mid(at + 5, xml.indexOf("</Key>", at) - at - 5));
        return keys;
    }
    std::unique_ptr<publish::Bucket> open() const { return publish::openBucket(bucket(), where()); }
    QByteArray manifest() const {
        const auto object = open()->read(QStringLiteral("corvane/manifest.macos.json"));
        return object ? object->bytes : QByteArray();
    }

    static inline LoopbackS3* store = nullptr;
    QString bucketName;
    ScratchDir dir;
};

TEST_F(S3Publish, ReleaseVerifiesWithCacheHeadersAndForceKeepsTheOldArchive) {
    const auto first = publish::publish(optionsFor(bundleOf(dir.file(QStringLiteral("a/Corvane.app")), "1.0")));
    EXPECT_EQ(first.archivePath, bucket() + QStringLiteral("/corvane/Corvane-1.0-macos.zip"));
    EXPECT_EQ(first.url, QStringLiteral("https://cdn.example.invalid/apps/corvane/Corvane-1.0-macos.zip"));
    EXPECT_EQ(publish::verify(verifyOptions()), QStringList());
    const QString archive = QStringLiteral("apps/corvane/Corvane-1.0-macos.zip");
    const QString manifestKey = QStringLiteral("apps/corvane/manifest.macos.json");
    EXPECT_EQ(header(archive, "cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(header(archive, "content-type"), "application/zip");
    EXPECT_EQ(header(manifestKey, "cache-control"), "no-cache");
    EXPECT_EQ(header(manifestKey, "content-type"), "application/json");

    // The same bundle again is the same release; other bytes under 1.0 are refused...
    const QByteArray etag = header(archive, "etag");
    EXPECT_EQ(publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")))).sha256, first.sha256);
    EXPECT_EQ(header(archive, "etag"), etag);
    auto other = optionsFor(bundleOf(dir.file(QStringLiteral("b/Corvane.app")), "1.0", 0, "#!/bin/sh\necho other\n"));
    const QByteArray before = manifest();
    try {
        publish::publish(other);
        ADD_FAILURE() << "other bytes under a published version";
    } catch (const StateFailure& failure) {
        EXPECT_TRUE(failure.message().contains(QStringLiteral("already published with other bytes")))
            << failure.message().toStdString();
    }
    EXPECT_EQ(manifest(), before);
    // ...unless forced, into a new object; the old one stays until prune. (The store's
    // times have whole seconds: the old archive must be older than the new manifest.)
    spin(1100ms);
    other.force = true;
    const auto forced = publish::publish(other);
    EXPECT_EQ(forced.archivePath,
              bucket() + QStringLiteral("/corvane/Corvane-1.0-macos-%1.zip").arg(forced.sha256.left(12)));
    EXPECT_EQ(header(archive, "etag"), etag);
    EXPECT_EQ(publish::verify(verifyOptions()), QStringList());
    // An archive written since the manifest may be one a publisher is about to name.
    spin(1100ms);
    ASSERT_EQ(open()->put(QStringLiteral("corvane/Corvane-2.0-macos.zip"), QByteArray("in flight"),
                          {QStringLiteral("application/zip"), {}, publish::PutMode::createOnly, {}, {}}),
              publish::PutResult::written);
    EXPECT_EQ(publish::prune(verifyOptions()),
              (QStringList{bucket() + QStringLiteral("/corvane/Corvane-1.0-macos.zip"),
                           bucket() + QStringLiteral("/corvane/Corvane-1.0-macos.zip.index")}));
    EXPECT_EQ(open()->list(QStringLiteral("corvane/")),
              (QStringList{QStringLiteral("Corvane-1.0-macos-%1.zip").arg(forced.sha256.left(12)),
                           QStringLiteral("Corvane-1.0-macos-%1.zip.index").arg(forced.sha256.left(12)),
                           QStringLiteral("Corvane-2.0-macos.zip"), QStringLiteral("manifest.macos.json")}));
}

TEST_F(S3Publish, ConditionsAreTheStoresOwn) {
    const auto bucket = open();
    const QString key = QStringLiteral("corvane/manifest.macos.json");
    const auto put = [&](const QByteArray& bytes, publish::PutMode mode, std::optional<QString> tag) {
        return bucket->put(key, bytes, {QStringLiteral("application/json"), QStringLiteral("no-cache"), mode, tag, {}});
    };
    using publish::PutMode;
    using publish::PutResult;
    EXPECT_EQ(put("{}", PutMode::replaceIfUnchanged, QStringLiteral("\"gone\"")), PutResult::conditionFailed)
        << "the object read has gone";
    EXPECT_EQ(put("1", PutMode::createOnly, std::nullopt), PutResult::written);
    EXPECT_EQ(put("2", PutMode::createOnly, std::nullopt), PutResult::conditionFailed);
    const QString first = bucket->read(key)->tag;
    EXPECT_EQ(put("3", PutMode::replaceIfUnchanged, std::nullopt), PutResult::conditionFailed)
        << "it was missing when read";
    EXPECT_EQ(put("4", PutMode::replaceIfUnchanged, first), PutResult::written);
    EXPECT_EQ(put("5", PutMode::replaceIfUnchanged, first), PutResult::conditionFailed) << "another publisher won";
    EXPECT_EQ(bucket->read(key)->bytes, "4");
}

TEST_F(S3Publish, LargeArchiveGoesUpInCheckedParts) {
    const auto published =
        publish::publish(optionsFor(bundleOf(dir.file(QStringLiteral("a/Corvane.app")), "2.0", 70 << 20)));
    // 70 MiB in parts of 16 MiB.
    EXPECT_TRUE(header(QStringLiteral("apps/corvane/Corvane-2.0-macos.zip"), "etag").endsWith("-5\""));
    EXPECT_EQ(publish::verify(verifyOptions()), QStringList());
    EXPECT_EQ(pendingUploads(), QStringList());
}

TEST_F(S3Publish, InterruptedOrKilledMidUploadTheReleaseStaysAndTheNextPublishClearsUp) {
    publish::publish(optionsFor(bundleOf(dir.file(QStringLiteral("a/Corvane.app")), "1.0")));
    const QByteArray before = manifest();
    const QStringList big = cliArgs(bundleOf(dir.file(QStringLiteral("big/Corvane.app")), "2.0", 120 << 20));
    const auto startUploading = [&](QProcess& tool) {
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(kTool, big);
        return waitUntil([&] { return !pendingUploads().isEmpty(); }, 60'000);
    };

    QProcess interrupted;
    ASSERT_TRUE(startUploading(interrupted));
    ::kill(pid_t(interrupted.processId()), SIGINT);
    ASSERT_TRUE(interrupted.waitForFinished(30'000));
    EXPECT_EQ(interrupted.exitCode(), 4);
    EXPECT_TRUE(interrupted.readAll().contains("interrupted; the bucket is as it was"));
    EXPECT_EQ(pendingUploads(), QStringList()) << "its upload was aborted";

    QProcess killed;
    ASSERT_TRUE(startUploading(killed));
    ::kill(pid_t(killed.processId()), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(30'000));
    EXPECT_EQ(pendingUploads(), QStringList{QStringLiteral("apps/corvane/Corvane-2.0-macos.zip")});
    EXPECT_EQ(manifest(), before);
    EXPECT_EQ(publish::verify(verifyOptions()), QStringList());

    // A day old by default; here at once (a killed publisher's upload is not a live one).
    QByteArray output;
    ASSERT_EQ(run(kTool,
                  cliArgs(bundleOf(dir.file(QStringLiteral("c/Corvane.app")), "3.0")) +
                      QStringList{QStringLiteral("--abandoned-after"), QStringLiteral("0")},
                  &output),
              0)
        << output.toStdString();
    EXPECT_TRUE(output.contains("aborted an unfinished upload of " + bucket().toUtf8() +
                                "/corvane/Corvane-2.0-macos.zip, left by an interrupted publish"))
        << output.toStdString();
    EXPECT_EQ(pendingUploads(), QStringList());
    EXPECT_EQ(parseManifest(manifest()).latestVersion, QStringLiteral("3.0"));
}

TEST_F(S3Publish, OfTwoPublishersAtOnceExactlyOneWins) {
    publish::publish(optionsFor(bundleOf(dir.file(QStringLiteral("a/Corvane.app")), "1.0")));
    // The slow one reads the manifest, then spends a while sending parts; the quick one
    // reads the same manifest, finishes first and wins.
    QProcess slow;
    slow.setProcessChannelMode(QProcess::MergedChannels);
    slow.start(kTool, cliArgs(bundleOf(dir.file(QStringLiteral("slow/Corvane.app")), "2.0", 120 << 20)));
    ASSERT_TRUE(waitUntil([&] { return !pendingUploads().isEmpty(); }, 60'000));
    QByteArray output;
    ASSERT_EQ(run(kTool, cliArgs(bundleOf(dir.file(QStringLiteral("quick/Corvane.app")), "3.0")), &output), 0)
        << output.toStdString();
    ASSERT_TRUE(slow.waitForFinished(120'000));
    const QByteArray lost = slow.readAll();
    // The store refuses its parts or its manifest: failed (4) or changed meanwhile (5).
    EXPECT_TRUE(slow.exitCode() == 4 || slow.exitCode() == 5) << slow.exitCode() << lost.toStdString();
    EXPECT_EQ(lost.count('\n'), 1) << "one line: " << lost.toStdString();
    EXPECT_TRUE(lost.startsWith("vantle-publish: error: ")) << lost.toStdString();
    EXPECT_EQ(parseManifest(manifest()).latestVersion, QStringLiteral("3.0"));
    EXPECT_EQ(publish::verify(verifyOptions()), QStringList()) << "it names an archive with the right digest";
    EXPECT_EQ(pendingUploads(), QStringList()) << "the slow one finished or aborted its own upload";
}

// Aborting a leftover upload is tidying up: a store that refuses it fails no release, and
// the publish says what it left.
TEST_F(S3Publish, AnAbandonedUploadThatCannotBeAbortedFailsNoRelease) {
    ASSERT_EQ(request("POST", QStringLiteral("apps/corvane/Corvane-0.9-macos.zip"), {{"uploads", ""}}).status, 200);
    store->refuse(QStringLiteral("s3:AbortMultipartUpload"));
    struct Allow {
        ~Allow() { store->allowAll(); }
    } allow;
    const publish::Published published =
        publish::publish(optionsFor(bundleOf(dir.file(QStringLiteral("a/Corvane.app")), "1.0")));
    EXPECT_EQ(parseManifest(manifest()).latestVersion, QStringLiteral("1.0"));
    EXPECT_EQ(published.notes
                  .filter(QStringLiteral("could not abort an unfinished upload of s3://") + bucketName +
                          QStringLiteral("/apps/corvane/Corvane-0.9-macos.zip (ignored; a later publish "
                                         "tries again): "))
                  .size(),
              1)
        << published.notes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(pendingUploads(), QStringList{QStringLiteral("apps/corvane/Corvane-0.9-macos.zip")});
}

// A publish aborts only its own platform's abandoned uploads: another platform's
// publisher goes on. (moto dates every upload in 2010, so here all count as old enough;
// the age bound is the store's dates against --abandoned-after.)
TEST_F(S3Publish, AbortsOnlyItsPlatformsAbandonedUploads) {
    for (const QString& key :
         {QStringLiteral("apps/corvane/Corvane-1.0-windows.zip"), QStringLiteral("apps/corvane/Corvane-0.9-macos.zip")})
        ASSERT_EQ(request("POST", key, {{"uploads", ""}}).status, 200) << key.toStdString();
    const publish::Published published =
        publish::publish(optionsFor(bundleOf(dir.file(QStringLiteral("a/Corvane.app")), "1.0")));
    EXPECT_EQ(pendingUploads(), QStringList{QStringLiteral("apps/corvane/Corvane-1.0-windows.zip")});
    EXPECT_EQ(published.notes.filter(QStringLiteral("aborted an unfinished upload")).size(), 1);
}

struct BadAccess {
    const char* name;
    QString bucket;                            // {bucket}: the test's bucket
    QString endpoint;                          // {store}: the store's, {port}: a port nobody listens on
    QMap<QByteArray, QByteArray> environment;  // empty value: unset
    QByteArray says;
};

class S3PublishBadAccess : public S3Publish, public ::testing::WithParamInterface<BadAccess> {};

TEST_P(S3PublishBadAccess, OneLineAndNothingWritten) {
    const BadAccess& bad = GetParam();
    const QString bundle = bundleOf(dir.file(QStringLiteral("a/Corvane.app")), "1.0");
    publish::publish(optionsFor(bundle));
    const QStringList objects = open()->list(QStringLiteral("corvane/"));
    const QByteArray before = manifest();
    bundleOf(dir.file(QStringLiteral("b/Corvane.app")), "2.0");
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = bad.environment.begin(); it != bad.environment.end(); ++it) {
        if (it.value().isEmpty())
            environment.remove(QString::fromLatin1(it.key()));
        else
            environment.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
    }
    tool.setProcessEnvironment(environment);
    tool.start(kTool,
               {QStringLiteral("--bundle"), dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("--bucket"),
                QString(bad.bucket).replace(QStringLiteral("{bucket}"), bucketName), QStringLiteral("--endpoint"),
                QString(bad.endpoint)
                    .replace(QStringLiteral("{store}"), store->endpoint())
                    .replace(QStringLiteral("{port}"), QString::number(freeLoopbackPort()))});
    ASSERT_TRUE(tool.waitForFinished(60'000));
    const QByteArray errors = tool.readAllStandardError();
    EXPECT_EQ(tool.exitCode(), 4);
    EXPECT_EQ(errors.count('\n'), 1) << errors.toStdString();
    EXPECT_TRUE(errors.startsWith("vantle-publish: error: ")) << errors.toStdString();
    EXPECT_TRUE(errors.contains(bad.says)) << errors.toStdString();
    EXPECT_EQ(open()->list(QStringLiteral("corvane/")), objects);
    EXPECT_EQ(manifest(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, S3PublishBadAccess,
                         ::testing::Values(BadAccess{"WrongSecret",
                                                     QStringLiteral("s3://{bucket}/apps"),
                                                     QStringLiteral("{store}"),
                                                     {{"AWS_SECRET_ACCESS_KEY", "wrong"}},
                                                     "refused the credentials (HTTP 403 SignatureDoesNotMatch"},
                                           BadAccess{"UnknownKey",
                                                     QStringLiteral("s3://{bucket}/apps"),
                                                     QStringLiteral("{store}"),
                                                     {{"AWS_ACCESS_KEY_ID", "AKIANOSUCHKEY0000000"}},
                                                     "refused the credentials (HTTP 403 InvalidAccessKeyId"},
                                           BadAccess{"NoCredentials",
                                                     QStringLiteral("s3://{bucket}/apps"),
                                                     QStringLiteral("{store}"),
                                                     {{"AWS_ACCESS_KEY_ID", ""},
                                                      {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
                                                      {"AWS_CONFIG_FILE", "/nonexistent/config"}},
                                                     "set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
                                           BadAccess{"MissingBucket",
                                                     QStringLiteral("s3://no-such-bucket"),
                                                     QStringLiteral("{store}"),
                                                     {},
                                                     "no bucket s3://no-such-bucket at http://127.0.0.1:"},
                                           BadAccess{"EndpointDown",
                                                     QStringLiteral("s3://{bucket}/apps"),
                                                     QStringLiteral("http://127.0.0.1:{port}"),
                                                     {},
                                                     "cannot reach s3://"},
                                           BadAccess{"PlainHttpToAnotherMachine",
                                                     QStringLiteral("s3://{bucket}/apps"),
                                                     QStringLiteral("http://s3.example.invalid"),
                                                     {},
                                                     "is not encrypted: use https"},
                                           // Loopback by its address, not by how a name begins.
                                           BadAccess{"PlainHttpToANameStartingWith127",
                                                     QStringLiteral("s3://{bucket}/apps"),
                                                     QStringLiteral("http://127.attacker.example:9000"),
                                                     {},
                                                     "is not encrypted: use https"},
                                           BadAccess{"NotABucketName",
                                                     QStringLiteral("s3://UPPER_case"),
                                                     QStringLiteral("{store}"),
                                                     {},
                                                     "is not s3://BUCKET[/PREFIX]"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Credentials as the AWS CLI finds them: the environment first, then the profile
// AWS_PROFILE names in the shared credentials file, then in the config file; a profile
// that gets them another way is named, not guessed at.
TEST_F(S3Publish, CredentialsComeInTheAwsCliOrder) {
    const QByteArray id = qgetenv("AWS_ACCESS_KEY_ID"), secret = qgetenv("AWS_SECRET_ACCESS_KEY");
    const QByteArray keys = "aws_access_key_id = " + id + "\naws_secret_access_key=" + secret + "\n";
    writeFile(dir.file(QStringLiteral("credentials")),
              "[default]\naws_access_key_id = AKIAWRONG0000000000\naws_secret_access_key = wrong\n\n[ci]\n" + keys);
    writeFile(dir.file(QStringLiteral("config")), "# made by hand\n[profile cfg]\nregion = us-east-1\n" + keys +
                                                      "[profile role]\nrole_arn = arn:aws:iam::1:role/x\n");
    const struct {
        const char* name;
        QMap<QByteArray, QByteArray> environment;  // empty value: unset
        int exitCode;
        const char* says;
    } cases[] = {
        {"the environment wins over the profile", {{"AWS_PROFILE", "nowhere"}}, 0, ""},
        {"the shared credentials file", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_PROFILE", "ci"}}, 0, ""},
        {"the config file", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_PROFILE", "cfg"}}, 0, ""},
        {"a role is not assumed", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_PROFILE", "role"}}, 4, "by role_arn"},
        {"an unknown profile", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_PROFILE", "nowhere"}}, 4, "AWS_PROFILE names"},
        {"the default profile's wrong key", {{"AWS_ACCESS_KEY_ID", ""}}, 4, "refused the credentials"},
    };
    int release = 0;
    for (const auto& entry : cases) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("AWS_SHARED_CREDENTIALS_FILE"), dir.file(QStringLiteral("credentials")));
        environment.insert(QStringLiteral("AWS_CONFIG_FILE"), dir.file(QStringLiteral("config")));
        for (auto it = entry.environment.begin(); it != entry.environment.end(); ++it) {
            if (it.value().isEmpty())
                environment.remove(QString::fromLatin1(it.key()));
            else
                environment.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
        }
        const QString version = QStringLiteral("1.%1").arg(++release);
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start(kTool, cliArgs(bundleOf(dir.file(version + QStringLiteral("/Corvane.app")), qPrintable(version))));
        ASSERT_TRUE(tool.waitForFinished(60'000)) << entry.name;
        const QByteArray errors = tool.readAllStandardError();
        EXPECT_EQ(tool.exitCode(), entry.exitCode) << entry.name << ": " << errors.toStdString();
        EXPECT_TRUE(errors.contains(entry.says)) << entry.name << ": " << errors.toStdString();
    }
}

}  // namespace
