#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include "installer/downloader.h"
#include "installer/archive.h"
#include "installer/bundle.h"
#include "installer/manifest.h"
#include "installer/manifest_p.h"
#include "shared/cancellation.h"
#include "publish/publisher.h"
#include "shared/failures.h"
#include "support/async.h"
#include "support/scratch.h"
#include "support/servers.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// Nothing in these tests cancels a run.
const Cancellation never;

publish::PublishOptions optionsFor(const QString& bundle, const QString& bucket) {
    publish::PublishOptions options;
    options.bundle = bundle;
    options.bucket = bucket;
    options.name = QStringLiteral("Corvane");
    options.baseUrl = QStringLiteral("https://example.invalid/bucket");
    return options;
}

TEST(Publisher, ReleaseRoundTripsThroughTheInstaller) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Corvane.app")), QStringLiteral("2.4.1"), QStringLiteral("Corvane"));
    QFile::link(QStringLiteral("MacOS/Corvane"), dir.file(QStringLiteral("src/Corvane.app/Contents/current")));
    QDir().mkpath(dir.file(QStringLiteral("bucket")));
    NginxBucket nginx(dir.file(QStringLiteral("bucket")));
    auto options = optionsFor(dir.file(QStringLiteral("src/Corvane.app/")), dir.file(QStringLiteral("bucket")));
    options.baseUrl = nginx.baseUrl();
    options.notes = QStringLiteral("첫 릴리스");
    const publish::Published published = publish::publish(options);
    EXPECT_EQ(published.version, QStringLiteral("2.4.1"));
    EXPECT_EQ(published.url, nginx.baseUrl() + QStringLiteral("/corvane/Corvane-2.4.1-macos.zip"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(published.sha256).hasMatch());

    const AppManifest manifest = runTask(detail::fetchManifestFrom(nginx.baseUrl()));
    EXPECT_EQ(manifest.name, QStringLiteral("Corvane"));
    EXPECT_EQ(manifest.latestVersion, QStringLiteral("2.4.1"));
    const PlatformAsset asset = *manifest.assetFor();
    const QString zip = dir.file(QStringLiteral("got.zip"));
    runTask(downloadZip(asset.url, zip, asset.sha256, [](const DownloadProgress&) {}, never));
    runTask(extractZip(zip, dir.file(QStringLiteral("out")), never));
    QStringList top = QDir(dir.file(QStringLiteral("out"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_EQ(top, QStringList{QStringLiteral("Corvane.app")});
    const QString bundle = *findAppBundle(dir.file(QStringLiteral("out")));
    EXPECT_EQ(readInstalledVersion(bundle), QStringLiteral("2.4.1"));
    EXPECT_TRUE(QFileInfo(bundle + QStringLiteral("/Contents/MacOS/Corvane")).isExecutable());
    EXPECT_TRUE(QFileInfo(bundle + QStringLiteral("/Contents/current")).isSymLink());
    EXPECT_TRUE(publish::verify({dir.file(QStringLiteral("bucket")), {}, {}, nginx.baseUrl(), {}}).isEmpty());
}

struct BadInput {
    const char* name;
    std::function<QString(const QString& dir)> makeBundleAt;  // returns the --bundle argument
    std::function<void(const QString& bucket)> spoilBucket;
    const char* mentions;
};

class PublisherBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(PublisherBadInputTest, RefusedAndBucketUntouched) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    // A previous good release, which a refused publish must leave exactly as it was.
    makeBundle(dir.file(QStringLiteral("old/Corvane.app")), QStringLiteral("1.0"));
    QDir().mkpath(bucket);
    publish::publish(optionsFor(dir.file(QStringLiteral("old/Corvane.app")), bucket));
    if (GetParam().spoilBucket) GetParam().spoilBucket(bucket);
    const auto before = treeSnapshot(bucket);
    const QString bundle = GetParam().makeBundleAt(dir.path());
    try {
        publish::publish(optionsFor(bundle, bucket));
        FAIL() << "published";
    } catch (const StateFailure& failure) {
        EXPECT_TRUE(failure.message().contains(QString::fromUtf8(GetParam().mentions))) << failure.message().toStdString();
    }
    EXPECT_EQ(treeSnapshot(bucket), before);
    EXPECT_EQ(QDir(bucket + QStringLiteral("/corvane")).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList()) << "no staging folder left";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PublisherBadInputTest,
    ::testing::Values(
        BadInput{"NoInfoPlist", [](const QString& d) { QDir().mkpath(d + QStringLiteral("/n/Corvane.app/Contents")); return d + QStringLiteral("/n/Corvane.app"); }, {}, "CFBundleShortVersionString"},
        BadInput{"NoVersionKey", [](const QString& d) {
            writeFile(d + QStringLiteral("/n/Corvane.app/Contents/Info.plist"), "<plist><dict><key>CFBundleName</key><string>C</string></dict></plist>");
            return d + QStringLiteral("/n/Corvane.app"); }, {}, "CFBundleShortVersionString"},
        BadInput{"BinaryPlist", [](const QString& d) {
            writeFile(d + QStringLiteral("/n/Corvane.app/Contents/Info.plist"), QByteArray("bplist00\xD1\x01\x02\xFF\xFE", 13));
            return d + QStringLiteral("/n/Corvane.app"); }, {}, "binary property list"},
        BadInput{"NotABundleName", [](const QString& d) { makeBundle(d + QStringLiteral("/n/Corvane"), QStringLiteral("2")); return d + QStringLiteral("/n/Corvane"); }, {}, "not an app bundle"},
        BadInput{"FileNamedApp", [](const QString& d) { writeFile(d + QStringLiteral("/n/Corvane.app"), "x"); return d + QStringLiteral("/n/Corvane.app"); }, {}, "not an app bundle"},
        BadInput{"SameVersionOtherBytes", [](const QString& d) {
            makeBundle(d + QStringLiteral("/n/Corvane.app"), QStringLiteral("1.0"), QStringLiteral("app"), "#!/bin/sh\necho changed\n");
            return d + QStringLiteral("/n/Corvane.app"); }, {}, "--force"},
        BadInput{"UnwritableBucket", [](const QString& d) { makeBundle(d + QStringLiteral("/n/Corvane.app"), QStringLiteral("2")); return d + QStringLiteral("/n/Corvane.app"); },
                 [](const QString& bucket) {  // the id folder replaced by a file: nothing can be written there
                     QDir(bucket + QStringLiteral("/corvane")).removeRecursively();
                     writeFile(bucket + QStringLiteral("/corvane"), "in the way");
                 }, "cannot write"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Publisher, ForceReplacesAndSameBytesRepublish) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    const auto first = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    EXPECT_EQ(publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket)).sha256, first.sha256);
    makeBundle(dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("1.0"), QStringLiteral("app"), "#!/bin/sh\necho other\n");
    auto options = optionsFor(dir.file(QStringLiteral("b/Corvane.app")), bucket);
    options.force = true;
    const auto forced = publish::publish(options);
    EXPECT_NE(forced.sha256, first.sha256);
    EXPECT_TRUE(publish::verify({bucket, {}, {}, QStringLiteral("https://example.invalid/bucket"), {}}).isEmpty());
}

TEST(Publisher, SameAppZippedDifferentlyIsTheSameRelease) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    const auto first = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    // Same entries, other bytes (stored instead of deflated), as access times can cause.
    QFile::remove(first.archivePath);
    makeZip(first.archivePath, dir.file(QStringLiteral("a")), {QStringLiteral("--options"), QStringLiteral("zip:compression=store"),
                                                              QStringLiteral("Corvane.app")});
    const QByteArray stored = readFile(first.archivePath);
    const auto again = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    EXPECT_EQ(readFile(again.archivePath), stored) << "the published archive is kept";
    EXPECT_NE(again.sha256, first.sha256);
    EXPECT_TRUE(publish::verify({bucket, {}, {}, QStringLiteral("https://example.invalid/bucket"), {}}).isEmpty());
}

TEST(Publisher, VerifyCatchesTamperingAndVersionDrift) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("3.1"));
    const auto published = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    const publish::VerifyOptions verify{bucket, {}, {}, QStringLiteral("https://example.invalid/bucket"), {}};

    QByteArray manifest = readFile(published.manifestPath);
    writeFile(published.manifestPath, QByteArray(manifest).replace("\"3.1\"", "\"3.2\""));
    QStringList problems = publish::verify(verify);
    ASSERT_EQ(problems.size(), 1);
    EXPECT_TRUE(problems[0].contains(QStringLiteral("3.1")) && problems[0].contains(QStringLiteral("3.2")));
    writeFile(published.manifestPath, manifest);

    QFile archive(published.archivePath);
    ASSERT_TRUE(archive.open(QIODevice::Append));
    archive.write("tampered");
    archive.close();
    problems = publish::verify(verify);
    ASSERT_FALSE(problems.isEmpty());
    EXPECT_TRUE(problems[0].startsWith(QStringLiteral("sha256 mismatch")));

    QFile::remove(published.archivePath);
    EXPECT_TRUE(publish::verify(verify).value(0).contains(QStringLiteral("not in the bucket")));
}

TEST(PublisherCli, HelpAndOneLineErrors) {
    const QString tool = QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish");
    QByteArray output;
    EXPECT_EQ(run(tool, {QStringLiteral("--help")}, &output), 0);
    for (const char* option : {"--bundle", "--bucket", "--name", "--id", "--platform", "--base-url", "--notes", "--force", "--verify"})
        EXPECT_TRUE(output.contains(option)) << option;
    ScratchDir dir;
    EXPECT_EQ(run(tool, {QStringLiteral("--bucket"), dir.path(), QStringLiteral("--bundle"), dir.file(QStringLiteral("None.app"))}, &output), 1);
    EXPECT_EQ(output.count('\n'), 1) << output.toStdString();
    EXPECT_TRUE(output.startsWith("vantle-publish: error: "));
}

}  // namespace

namespace {

// The public key keygen printed.
QString printedPublicKey(const QByteArray& output) {
    const auto match = QRegularExpression(QStringLiteral("public key +(\\S+)")).match(QString::fromUtf8(output));
    return match.captured(1);
}

TEST(PublisherCli, SignedReleaseRoundTrip) {
    const QString tool = QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish");
    ScratchDir dir;
    const QString keys = dir.file(QStringLiteral("keys")), bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("src/Corvane.app")), QStringLiteral("4.0"));
    QByteArray output;
    ASSERT_EQ(run(tool, {QStringLiteral("keygen"), QStringLiteral("--out"), keys}, &output), 0) << output.toStdString();
    const QString publicKey = printedPublicKey(output);
    ASSERT_EQ(QByteArray::fromBase64(publicKey.toLatin1()).size(), 32) << output.toStdString();
    const QString key = keys + QStringLiteral("/release-signing.key");
    EXPECT_EQ(QFileInfo(key).permissions() & 0x0077, 0) << "readable by the owner only";
    EXPECT_EQ(run(tool, {QStringLiteral("keygen"), QStringLiteral("--out"), keys}, &output), 1) << "never overwrites a key";
    ScratchDir other;
    ASSERT_EQ(run(tool, {QStringLiteral("keygen"), QStringLiteral("--out"), other.path()}, &output), 0);
    const QString otherPublicKey = printedPublicKey(output);

    const QStringList publish{QStringLiteral("--bundle"), dir.file(QStringLiteral("src/Corvane.app")),
                              QStringLiteral("--bucket"), bucket, QStringLiteral("--signing-key"), key};
    QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    EXPECT_EQ(run(tool, publish, &output), 1);
    EXPECT_TRUE(output.contains("open to group or others")) << output.toStdString();
    EXPECT_TRUE(treeSnapshot(bucket).isEmpty()) << "a refused key writes nothing";
    QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_EQ(run(tool, publish, &output), 0) << output.toStdString();
    EXPECT_TRUE(readFile(bucket + QStringLiteral("/corvane/manifest.macos.json")).contains("\"signature\""));
    EXPECT_FALSE(readFile(bucket + QStringLiteral("/corvane/manifest.macos.json")).contains(publicKey.toLatin1()));

    const QStringList verify{QStringLiteral("--verify"), QStringLiteral("--bucket"), bucket};
    EXPECT_EQ(run(tool, verify + QStringList{QStringLiteral("--public-key"), publicKey}, &output), 0) << output.toStdString();
    EXPECT_EQ(run(tool, verify + QStringList{QStringLiteral("--public-key"), otherPublicKey + QLatin1Char(',') + publicKey}),
              0) << "any listed key will do";
    EXPECT_EQ(run(tool, verify + QStringList{QStringLiteral("--public-key"), otherPublicKey}, &output), 1);
    EXPECT_TRUE(output.contains("signature: ")) << output.toStdString();
}

}  // namespace
