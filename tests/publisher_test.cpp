/*
 * Exercises publishing from two sides: some tests call the publish functions directly, others run
 * the built command-line tool and read its exit status and output. A typical test makes a bundle
 * in a scratch folder, publishes it into a bucket folder, disturbs one thing, then asks verify,
 * prune or a comparison of the bucket's contents what came of it. Tests of refusals snapshot the
 * bucket after arranging it and before the refused step, and that order must be kept for the
 * comparison to mean anything. Progress callbacks handed to publish let a test change files or
 * start a second process in the middle of a run. Failure texts are compared by substring, so
 * rewording a message in the publisher can fail tests here.
 */
#include "publish/publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <functional>

#include "net/http_client.h"
#include "publish/bucket.h"
#include "release/bundle.h"
#include "release/file_index.h"
#include "release/json_document.h"
#include "release/manifest.h"
#include "release/patch_list.h"
#include "release/release_rules.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "stage/archive.h"
#include "support/async.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"
#include "transfer/downloader.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// Nothing in these tests cancels a run.
const Cancellation never;
// Read once during static initialisation and shared by the two tests that open their own HTTP
// session to download an archive.
const NetworkSettings kNetwork = testTarget().network;

// Gives the options that the tests vary from. The .invalid domain is reserved and never resolves,
// so a test that keeps this base URL works on the bucket folder alone; the tests that download
// replace it with the address of a local server. Fields not set here, such as force, rollout and
// allowDowngrade, keep their defaults, and a test sets them when they are its subject.
publish::PublishOptions optionsFor(const QString& bundle, const QString& bucket) {
    publish::PublishOptions options;
    options.bundle = bundle;
    options.bucket = bucket;
    options.name = QStringLiteral("Corvane");
    options.id = QStringLiteral("corvane");
    options.platform = QStringLiteral("macos");
    options.baseUrl = QStringLiteral("https://example.invalid/bucket");
    return options;
}

// A bucket folder in dir holding a good release 1.0, which refused publishes must leave
// exactly as it is.
QString bucketWithARelease(const ScratchDir& dir) {
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    // The first bundle lives under old/, apart from the n/ and new/ folders the callers use in the
    // same scratch folder, so a later bundle never writes over the source of the 1.0 release.
    makeBundle(dir.file(QStringLiteral("old/Corvane.app")), QStringLiteral("1.0"));
    publish::publish(optionsFor(dir.file(QStringLiteral("old/Corvane.app")), bucket));
    return bucket;
}

// Follows one release the whole way: publish into a folder, serve that folder over HTTP, read the
// manifest and download the archive as an installer would, unpack it and look at the result. The
// download is given the digest taken from the fetched manifest, not the one publish returned, so
// the two sides have only the bucket in common.
TEST(Publisher, ReleaseRoundTripsThroughTheInstaller) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Corvane.app")), QStringLiteral("2.4.1"), QStringLiteral("Corvane"));
    // The target is relative to the link's own folder, so Contents/current leads to
    // Contents/MacOS/Corvane and stays inside the bundle. A link that led outside would be
    // refused, as the bad-input cases show.
    QFile::link(QStringLiteral("MacOS/Corvane"), dir.file(QStringLiteral("src/Corvane.app/Contents/current")));
    QDir().mkpath(dir.file(QStringLiteral("bucket")));
    NginxBucket nginx(dir.file(QStringLiteral("bucket")));
    // The bundle path ends in a slash on purpose. The archive must still hold the folder
    // Corvane.app at its top, which the listing after unpacking checks.
    auto options = optionsFor(dir.file(QStringLiteral("src/Corvane.app/")), dir.file(QStringLiteral("bucket")));
    options.baseUrl = nginx.baseUrl();
    // Korean text takes the notes beyond ASCII, so writing, serving and parsing the manifest all
    // have to cope with UTF-8.
    options.notes = QStringLiteral("첫 릴리스");
    const publish::Published published = publish::publish(options);
    EXPECT_EQ(published.version, QStringLiteral("2.4.1"));
    EXPECT_EQ(published.url, nginx.baseUrl() + QStringLiteral("/corvane/Corvane-2.4.1-macos.zip"));
    // A SHA-256 digest is 32 bytes, so its hexadecimal form has 64 characters; the pattern also
    // insists on lower case, with nothing before or after.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(published.sha256).hasMatch());

    const AppManifest manifest = fetchManifestOnce(testTarget(nginx.baseUrl()));
    EXPECT_EQ(manifest.name, QStringLiteral("Corvane"));
    EXPECT_EQ(manifest.latestVersion, QStringLiteral("2.4.1"));
    const PlatformAsset asset = *manifest.assetFor(QStringLiteral("macos"));
    const QString zip = dir.file(QStringLiteral("got.zip"));
    HttpSession session(kNetwork);
    runTask(downloadZip(
        ArchiveDownload{asset.url, zip, asset.sha256, std::nullopt, {}, {}}, [](const DownloadProgress&) {}, session,
        never));
    runTask(extractZip(zip, dir.file(QStringLiteral("out")), never));
    QStringList top = QDir(dir.file(QStringLiteral("out"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // Comparing the whole list, not just looking for the bundle, also shows that nothing else was
    // archived beside it.
    EXPECT_EQ(top, QStringList{QStringLiteral("Corvane.app")});
    const QString bundle = theOneBundle(dir.file(QStringLiteral("out")));
    EXPECT_EQ(readInstalledVersion(bundle), QStringLiteral("2.4.1"));
    // Permission bits and links are what an archive can lose while file contents still look right:
    // without the execute bit the app would not start, and a link stored as a copy would pass a
    // check of contents alone.
    EXPECT_TRUE(QFileInfo(bundle + QStringLiteral("/Contents/MacOS/Corvane")).isExecutable());
    EXPECT_TRUE(QFileInfo(bundle + QStringLiteral("/Contents/current")).isSymLink());
    // verify returns a list of problems, so an empty list is the good result. The fields are
    // bucket, id, platform, base URL and a last one left empty; the base URL has to be the one the
    // release was published with, here the local server's.
    EXPECT_TRUE(publish::verify({dir.file(QStringLiteral("bucket")),
                                 QStringLiteral("corvane"),
                                 QStringLiteral("macos"),
                                 nginx.baseUrl(),
                                 {}})
                    .isEmpty());
}

// One publish that must be refused. The test applies the parts in a fixed order: spoilBucket, then
// the snapshot of the bucket, then makeBundleAt, then adjust on the finished options. A
// makeBundleAt that wrote into the bucket would therefore show up as a change and fail the case.
struct BadInput {
    const char* name;
    std::function<QString(const QString& dir)> makeBundleAt;  // returns the --bundle argument
    // May be left as {}: an empty std::function converts to false and the test skips it. Whatever
    // it does happens before the snapshot, so the spoiled state is the one that must survive.
    std::function<void(const QString& bucket)> spoilBucket;
    // A piece of the failure message, read as UTF-8. It should be specific enough to tell the
    // intended refusal from another one the same bundle might run into.
    const char* mentions;
    // Changes the options after they are filled in, for cases where the bundle is good and an
    // option is not. The default lets the rows that do not need it stop after four fields.
    std::function<void(publish::PublishOptions&)> adjust = {};
};

// A 1.0 bundle at d/n/Corvane.app with one extra touch.
QString bundleWith(const QString& d, const std::function<void(const QString& bundle)>& touch,
                   const QString& version = QStringLiteral("1.1")) {
    const QString bundle = d + QStringLiteral("/n/Corvane.app");
    // The default version 1.1 is above the 1.0 already in the bucket, so a refusal comes from what
    // touch did and not from the order of versions. The downgrade case passes 0.9 to get the
    // opposite.
    makeBundle(bundle, version);
    // Runs after the bundle is complete, so it can change or add to files that already exist.
    touch(bundle);
    return bundle;
}

// ASSERT_EQ needs a function returning void, hence a helper of its own rather than a call inside
// the lambdas that return a path. A failed chmod is recorded as a test failure but only leaves
// this helper, and the caller goes on.
void chmodEntry(const QString& path, mode_t mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0); }

// Carries no state of its own; it only ties the table of bad inputs to the test body, which runs
// once for each row and reads it with GetParam().
class PublisherBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(PublisherBadInputTest, RefusedAndBucketUntouched) {
    ScratchDir dir;
    const QString bucket = bucketWithARelease(dir);
    if (GetParam().spoilBucket) GetParam().spoilBucket(bucket);
    // Taken after the bucket is spoiled and before the new bundle is made, so any difference found
    // at the end can only come from the refused publish.
    const auto before = treeSnapshot(bucket);
    const QString bundle = GetParam().makeBundleAt(dir.path());
    auto options = optionsFor(bundle, bucket);
    if (GetParam().adjust) GetParam().adjust(options);
    try {
        publish::publish(options);
        // FAIL records the failure and returns from the test, so the comparisons below are skipped
        // when the publish wrongly succeeds. It does not count as the refusal, because only a
        // StateFailure is caught; an exception of another type leaves the body and is reported by
        // the framework as a failure.
        FAIL() << "published";
    } catch (const StateFailure& failure) {
        EXPECT_TRUE(failure.message().contains(QString::fromUtf8(GetParam().mentions)))
            << failure.message().toStdString();
    }
    EXPECT_EQ(treeSnapshot(bucket), before);
    // QDir::Hidden is needed because staging folders have names starting with a dot, as in
    // .publish-*, and a plain listing would leave them out. In the UnwritableBucket case corvane
    // is a file, so the listing is simply empty.
    EXPECT_EQ(QDir(bucket + QStringLiteral("/corvane")).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList())
        << "no staging folder left";
}

// The last argument turns each row's name into the end of the test name, as in
// RefusedAndBucketUntouched/NoInfoPlist. Names must therefore be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PublisherBadInputTest,
    ::testing::Values(
        BadInput{"NoInfoPlist",
                 [](const QString& d) {
                     // The folder has the right name and a Contents folder but no Info.plist. The
                     // expected message is the same as for a plist without the key, since in both
                     // cases no version can be read.
                     QDir().mkpath(d + QStringLiteral("/n/Corvane.app/Contents"));
                     return d + QStringLiteral("/n/Corvane.app");
                 },
                 {},
                 "CFBundleShortVersionString"},
        BadInput{"NoVersionKey",
                 [](const QString& d) {
                     // Well-formed XML with another key in it, so the failure is about the missing
                     // version and not about parsing.
                     writeFile(d + QStringLiteral("/n/Corvane.app/Contents/Info.plist"),
                               "<plist><dict><key>CFBundleName</key><string>C</string></dict></plist>");
                     return d + QStringLiteral("/n/Corvane.app");
                 },
                 {},
                 "CFBundleShortVersionString"},
        BadInput{"BinaryPlist",
                 [](const QString& d) {
                     // The eight characters bplist00 are how a binary property list begins; with
                     // the five bytes after them the length is 13, given explicitly. The message
                     // has to name the format instead of claiming that the version key is missing.
                     writeFile(d + QStringLiteral("/n/Corvane.app/Contents/Info.plist"),
                               QByteArray("bplist00\xD1\x01\x02\xFF\xFE", 13));
                     return d + QStringLiteral("/n/Corvane.app");
                 },
                 {},
                 "binary property list"},
        BadInput{"NotABundleName",
                 [](const QString& d) {
                     // A complete bundle whose version, 2, would be accepted; only the .app ending
                     // is missing from the folder's name.
                     makeBundle(d + QStringLiteral("/n/Corvane"), QStringLiteral("2"));
                     return d + QStringLiteral("/n/Corvane");
                 },
                 {},
                 "not an app bundle"},
        BadInput{"FileNamedApp",
                 [](const QString& d) {
                     // The counterpart of the case before: the name ends in .app, but it is a
                     // plain file and not a folder.
                     writeFile(d + QStringLiteral("/n/Corvane.app"), "x");
                     return d + QStringLiteral("/n/Corvane.app");
                 },
                 {},
                 "not an app bundle"},
        BadInput{"SameVersionOtherBytes",
                 [](const QString& d) {
                     // Same version as the release in the bucket, but the program's text differs.
                     // Accepting it silently would give one version number two meanings, so the
                     // refusal has to point to --force.
                     makeBundle(d + QStringLiteral("/n/Corvane.app"), QStringLiteral("1.0"), QStringLiteral("app"),
                                "#!/bin/sh\necho changed\n");
                     return d + QStringLiteral("/n/Corvane.app");
                 },
                 {},
                 "--force"},
        BadInput{"UnwritableBucket",
                 [](const QString& d) {
                     makeBundle(d + QStringLiteral("/n/Corvane.app"), QStringLiteral("2"));
                     return d + QStringLiteral("/n/Corvane.app");
                 },
                 [](const QString& bucket) {  // the id folder replaced by a file: nothing can be written there
                     // The release folder goes first, because a file cannot take a name that a
                     // folder still holds. This removes the good release as well, which is fine
                     // here since the snapshot is taken afterwards.
                     QDir(bucket + QStringLiteral("/corvane")).removeRecursively();
                     writeFile(bucket + QStringLiteral("/corvane"), "in the way");
                 },
                 "cannot write"},
        BadInput{"LinkToABundleOfAnotherName",
                 [](const QString& d) {
                     // The bundle really is Other.app, and only the link to it is called
                     // Corvane.app. A link whose name matches its target is accepted, as
                     // LinkedOrRelativeBundleIsTheRealApp shows, so it is the differing name that
                     // is refused.
                     makeBundle(d + QStringLiteral("/real/Other.app"), QStringLiteral("2"));
                     QDir().mkpath(d + QStringLiteral("/n"));
                     QFile::link(d + QStringLiteral("/real/Other.app"), d + QStringLiteral("/n/Corvane.app"));
                     return d + QStringLiteral("/n/Corvane.app");
                 },
                 {},
                 "a bundle of another name"},
        BadInput{"AbsoluteLinkOutOfTheBundle",
                 [](const QString& d) {
                     // Nothing here creates /tmp/devdata. The expected message quotes the link's
                     // path within the bundle and its target as written.
                     return bundleWith(d, [](const QString& b) {
                         QDir().mkpath(b + QStringLiteral("/Contents/Resources"));
                         QFile::link(QStringLiteral("/tmp/devdata"), b + QStringLiteral("/Contents/Resources/data"));
                     });
                 },
                 {},
                 "a link that leaves the bundle: Contents/Resources/data -> /tmp/devdata"},
        BadInput{"RelativeLinkOutOfTheBundle",
                 [](const QString& d) {
                     // Counting from Contents/Resources, one step up is Contents, two the bundle,
                     // three the folder n and four the scratch folder, so the link ends at devdata
                     // beside n, outside the bundle. The message quotes the target unresolved.
                     return bundleWith(d, [](const QString& b) {
                         QDir().mkpath(b + QStringLiteral("/Contents/Resources"));
                         QFile::link(QStringLiteral("../../../../devdata"),
                                     b + QStringLiteral("/Contents/Resources/data"));
                     });
                 },
                 {},
                 "a link that leaves the bundle: Contents/Resources/data -> ../../../../devdata"},
        BadInput{"SetUserId",
                 [](const QString& d) {
                     // Mode 04755 is the ordinary 0755 with the set-user-id bit 04000 added; the
                     // program stays executable and only the extra bit is at fault.
                     return bundleWith(
                         d, [](const QString& b) { chmodEntry(b + QStringLiteral("/Contents/MacOS/app"), 04755); });
                 },
                 {},
                 "a set-user-id entry: Contents/MacOS/app"},
        BadInput{"SetGroupId",
                 [](const QString& d) {
                     // Here the bit 02000 sits on a folder, so the check has to cover the bundle's
                     // folders and not just its files.
                     return bundleWith(
                         d, [](const QString& b) { chmodEntry(b + QStringLiteral("/Contents/MacOS"), 02755); });
                 },
                 {},
                 "a set-group-id entry: Contents/MacOS"},
        BadInput{"WorldWritable",
                 [](const QString& d) {
                     // Mode 0666 includes write permission for others, the bit 0002, on a file
                     // that is otherwise as makeBundle left it.
                     return bundleWith(
                         d, [](const QString& b) { chmodEntry(b + QStringLiteral("/Contents/Info.plist"), 0666); });
                 },
                 {},
                 "a world-writable entry: Contents/Info.plist"},
        BadInput{"Downgrade",
                 [](const QString& d) {
                     // An untouched bundle with version 0.9 against the published 1.0: nothing but
                     // the order of versions can cause the refusal, and the message names the
                     // option that would permit it.
                     return bundleWith(
                         d, [](const QString&) {}, QStringLiteral("0.9"));
                 },
                 {},
                 "--allow-downgrade"},
        BadInput{"NameThatClimbs",
                 [](const QString& d) { return bundleWith(d, [](const QString&) {}); },
                 {},
                 "--name must be a plain name",
                 [](publish::PublishOptions& o) { o.name = QStringLiteral("../../Users/x/Evil"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The bucket writes only what its condition allows: a new object never replaces one, and
// the manifest is replaced only while it is still the one read.
TEST(FolderBucket, ConditionsDecideWhatIsWritten) {
    // Works on the bucket interface alone, without a publish around it. It follows one archive key
    // and one manifest key through successive writes; each step relies on what the previous one
    // left in the folder.
    ScratchDir dir;
    const std::unique_ptr<publish::Bucket> bucket = publish::openBucket(dir.path());
    bucket->requireWritable(QStringLiteral("corvane/"));
    // createOnly with no expected tag: the write succeeds only while the key has no object. The
    // same request is used again at the end on the manifest key, where an object already exists.
    const publish::PutRequest create{QStringLiteral("application/zip"), QStringLiteral("immutable"),
                                     publish::PutMode::createOnly, std::nullopt};
    {
        // stage hands out a path to write the content to, and put then takes the staged object.
        // The braces end its life before the next one is made, and the listing below checks that
        // nothing of either remains, also after the put that was refused.
        const auto staged = bucket->stage(QStringLiteral("corvane/a.zip"));
        writeFile(staged->path(), "first");
        EXPECT_EQ(bucket->put(QStringLiteral("corvane/a.zip"), *staged, create), publish::PutResult::written);
    }
    {
        const auto staged = bucket->stage(QStringLiteral("corvane/a.zip"));
        writeFile(staged->path(), "second");
        // A condition that does not hold is an ordinary result, not an exception, so the caller
        // can decide what it means. The file must still read "first" afterwards.
        EXPECT_EQ(bucket->put(QStringLiteral("corvane/a.zip"), *staged, create), publish::PutResult::conditionFailed);
    }
    EXPECT_EQ(readFile(dir.file(QStringLiteral("corvane/a.zip"))), QByteArray("first"));
    EXPECT_EQ(bucket->list(QStringLiteral("corvane/")), QStringList{QStringLiteral("a.zip")}) << "no staging left";

    const QString key = QStringLiteral("corvane/manifest.macos.json");
    // With replaceIfUnchanged an absent expectedTag means that the key had no object when it was
    // read. So v1 is written into the empty place, and v2, sent with the same request, is refused
    // because an object is there by then.
    publish::PutRequest replace{QStringLiteral("application/json"), QStringLiteral("no-cache"),
                                publish::PutMode::replaceIfUnchanged, std::nullopt};
    EXPECT_EQ(bucket->put(key, "v1", replace), publish::PutResult::written) << "absent, as read";
    EXPECT_EQ(bucket->put(key, "v2", replace), publish::PutResult::conditionFailed) << "appeared meanwhile";
    // read returns the bytes together with a tag that stands for that state of the object. Sending
    // the tag back makes the next put conditional on the object still being in that state.
    const publish::StoredObject v1 = *bucket->read(key);
    replace.expectedTag = v1.tag;
    // Writes to the file directly, past the bucket interface, as another writer would. The tag of
    // v1 no longer fits, so v2 is refused a second time and the foreign bytes stay.
    writeFile(dir.file(key), "someone else's");
    EXPECT_EQ(bucket->put(key, "v2", replace), publish::PutResult::conditionFailed) << "changed meanwhile";
    EXPECT_EQ(bucket->read(key)->bytes, QByteArray("someone else's"));
    // Reading again picks up the tag of the foreign bytes, so v3 is allowed to replace them: the
    // condition protects against changes the writer has not seen, not against replacing as such.
    replace.expectedTag = bucket->read(key)->tag;
    EXPECT_EQ(bucket->put(key, "v3", replace), publish::PutResult::written);
    EXPECT_EQ(bucket->read(key)->bytes, QByteArray("v3"));
    EXPECT_EQ(bucket->put(key, "v4", create), publish::PutResult::conditionFailed);
    // A missing object is an empty optional, which a caller can tell apart from an object with no
    // bytes.
    EXPECT_FALSE(bucket->read(QStringLiteral("corvane/none.json")).has_value());
}

// A second publisher that writes the manifest while this one archives wins; this one
// stops with one clear line and leaves the other's manifest as it is.
TEST(Publisher, ManifestChangedMeanwhileIsNotOverwritten) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    const auto first = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    makeBundle(dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("2.0"));
    // A manifest that differs in every way that matters here: another name, version 9 and no
    // platforms. If the publisher merged or rewrote it, the byte comparison at the end would show
    // it.
    const QByteArray other = "{\"id\":\"corvane\",\"name\":\"Other\",\"latestVersion\":\"9\",\"platforms\":{}}\n";
    bool written = false;
    try {
        publish::publish(optionsFor(dir.file(QStringLiteral("b/Corvane.app")), bucket), [&](const QString&, double) {
            // std::exchange returns the old value while setting the new one: false at the first
            // progress report, so the file is written, and true at the later ones, so it is not
            // written again.
            if (!std::exchange(written, true)) writeFile(first.manifestPath, other);
        });
        FAIL() << "replaced a manifest another publisher wrote";
    } catch (const publish::BucketChanged& failure) {  // exit 5: run again
        EXPECT_TRUE(failure.message().contains(QStringLiteral("changed while publishing")))
            << failure.message().toStdString();
    }
    // Compared byte for byte with what the other publisher wrote, so even a harmless reformatting
    // would count as a change.
    EXPECT_EQ(readFile(first.manifestPath), other);
}

// A prune started while a publish is between its new archive and its manifest waits for
// it: else it would remove the archive the manifest is about to name.
TEST(Publisher, PruneDuringAPublishWaitsForIt) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    // Two releases are needed so that prune has real work: once 3.0 is out, 2.0 is its previous
    // release and stays, and 1.0 is named by nothing and goes. The prune's success can then be
    // told from a prune that did nothing.
    for (const char* version : {"1.0", "2.0"}) {
        makeBundle(dir.file(QStringLiteral("%1/Corvane.app").arg(QLatin1String(version))), QLatin1String(version));
        publish::publish(optionsFor(dir.file(QStringLiteral("%1/Corvane.app").arg(QLatin1String(version))), bucket));
    }
    makeBundle(dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("3.0"));
    // Prune runs as a separate process, since the waiting has to work between two programs on one
    // bucket and not merely inside this one. Its channels are merged so that its messages appear
    // in the failure text.
    QProcess prune;
    prune.setProcessChannelMode(QProcess::MergedChannels);
    const auto published = publish::publish(
        optionsFor(dir.file(QStringLiteral("b/Corvane.app")), bucket), [&](const QString& step, double) {
            // The callback is called for each progress step, and only this one lies between the
            // new archive and the manifest. Renaming the step in the publisher would mean that
            // prune never starts and the wait further down fails.
            if (step != QStringLiteral("writing the manifest")) return;
            prune.start(QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish"),
                        {QStringLiteral("prune"), QStringLiteral("--bucket"), bucket, QStringLiteral("--base-url"),
                         QStringLiteral("https://example.invalid/bucket")});
            // The result is ignored, because running into the three seconds is what is expected:
            // publish cannot go on until this callback returns, so a prune that waits for it
            // cannot finish in here.
            prune.waitForFinished(3000);  // long enough to remove it, were it not waiting
        });
    // Now that publish has returned, prune can go ahead and has 30 seconds to end. The assertion
    // stops the test here if it does not, since the exit code and the files say nothing about a
    // process still running.
    ASSERT_TRUE(prune.waitForFinished(30'000));
    EXPECT_EQ(prune.exitCode(), 0) << prune.readAll().toStdString();
    EXPECT_TRUE(QFileInfo::exists(published.archivePath));
    EXPECT_FALSE(QFileInfo::exists(bucket + QStringLiteral("/corvane/Corvane-1.0-macos.zip"))) << "pruned after it";
    EXPECT_TRUE(QFileInfo::exists(bucket + QStringLiteral("/corvane/Corvane-2.0-macos.zip"))) << "the previous one";
    EXPECT_EQ(publish::verify({bucket,
                               QStringLiteral("corvane"),
                               QStringLiteral("macos"),
                               QStringLiteral("https://example.invalid/bucket"),
                               {}}),
              QStringList());
}

TEST(Publisher, LinkedOrRelativeBundleIsTheRealApp) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("build/Corvane.app")), QStringLiteral("1.0"));
    QDir().mkpath(dir.file(QStringLiteral("links")));
    // The link has the same name as the bundle it leads to, which is accepted. What must be
    // archived is the folder behind it; archiving the link itself would give users a pointer into
    // the build machine.
    QFile::link(dir.file(QStringLiteral("build/Corvane.app")), dir.file(QStringLiteral("links/Corvane.app")));
    const auto linked = publish::publish(optionsFor(dir.file(QStringLiteral("links/Corvane.app")), bucket));
    const publish::VerifyOptions verify{bucket,
                                        QStringLiteral("corvane"),
                                        QStringLiteral("macos"),
                                        QStringLiteral("https://example.invalid/bucket"),
                                        {}};
    EXPECT_TRUE(publish::verify(verify).isEmpty()) << publish::verify(verify).join(QLatin1Char('\n')).toStdString();
    ScratchDir out;
    runTask(extractZip(linked.archivePath, out.path(), never));
    // isSymLink looks at the entry itself without following it, so a link that happens to resolve
    // on this machine is not mistaken for a folder.
    EXPECT_FALSE(QFileInfo(out.file(QStringLiteral("Corvane.app"))).isSymLink()) << "a real folder, not a link";
    EXPECT_EQ(readInstalledVersion(out.file(QStringLiteral("Corvane.app"))), QStringLiteral("1.0"));

    // The same unchanged app given by a relative path is the same release.
    const QString previous = QDir::currentPath();
    // The current folder belongs to the whole process, so it is put back right after the publish.
    // EXPECT_NO_THROW catches an exception from publish, which lets the line that restores it run
    // in that case too.
    QDir::setCurrent(dir.path());
    publish::Published again;
    EXPECT_NO_THROW(again = publish::publish(optionsFor(QStringLiteral("build/Corvane.app"), bucket)));
    QDir::setCurrent(previous);
    // Equal digests mean that the path by which the bundle was named left no trace in the release:
    // through a link first, by a relative path now.
    EXPECT_EQ(again.sha256, linked.sha256);

    makeBundle(dir.file(QStringLiteral("old/Corvane.app")), QStringLiteral("0.9"));
    auto downgrade = optionsFor(dir.file(QStringLiteral("old/Corvane.app")), bucket);
    // The same step from 1.0 to 0.9 is refused without this flag, as the Downgrade case shows.
    downgrade.allowDowngrade = true;
    EXPECT_EQ(publish::publish(downgrade).version, QStringLiteral("0.9")) << "allowed when asked for";
}

// Checks the order that downgrade decisions rest on. Parts compare as numbers, so 1.9 is below
// 1.10 and beta.2 below beta.11. A pre-release is below its release, a numeric label is below a
// word, as 2.0.0-1 is below 2.0.0-alpha, and a longer label is above the one it extends, as
// alpha.1 is above alpha.
TEST(Publisher, VersionsCompareAsTheInstallerOrdersThem) {
    const struct {
        const char* lower;
        const char* higher;
    } ordered[] = {
        {"0.9", "1.0"},
        {"1.9", "1.10"},
        {"2.0-beta", "2.0-rc"},
        {"2.0.0-beta.1", "2.0.0"},
        {"2.0.0-beta.2", "2.0.0-beta.11"},
        {"2.0.0-alpha", "2.0.0-alpha.1"},
        {"2.0.0-1", "2.0.0-alpha"},
        {"2.0.0-rc.1", "2.0.0"},
        {"2.0.0", "2.0.1-beta"},
        {"1.9.9", "2.0.0-alpha"},
    };
    // Each pair is compared both ways round, so a comparison that answered "less" for everything
    // would fail. Only the sign is checked, not the size of the result.
    for (const auto& [lower, higher] : ordered) {
        EXPECT_LT(compareVersions(QString::fromLatin1(lower), QString::fromLatin1(higher)), 0)
            << lower << " < " << higher;
        EXPECT_GT(compareVersions(QString::fromLatin1(higher), QString::fromLatin1(lower)), 0)
            << higher << " > " << lower;
    }
    // A missing part counts as zero, so 1.2 and 1.2.0 are the same version.
    EXPECT_EQ(compareVersions(QStringLiteral("1.2"), QStringLiteral("1.2.0")), 0);
    EXPECT_EQ(compareVersions(QStringLiteral("2.0.0-beta.1"), QStringLiteral("2.0.0-beta.1")), 0);
}

TEST(Publisher, ForceReplacesAndSameBytesRepublish) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    const auto first = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    // Publishing the same bundle again needs no force and gives the same digest, so a publish can
    // be repeated without harm.
    EXPECT_EQ(publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket)).sha256, first.sha256);
    makeBundle(dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("1.0"), QStringLiteral("app"),
               "#!/bin/sh\necho other\n");
    auto options = optionsFor(dir.file(QStringLiteral("b/Corvane.app")), bucket);
    // Force lets version 1.0 be published again with another program. The new bytes go under a new
    // file name, so anyone who already holds the old manifest can still fetch the archive it
    // names.
    options.force = true;
    const auto forced = publish::publish(options);
    EXPECT_NE(forced.sha256, first.sha256);
    EXPECT_NE(forced.archivePath, first.archivePath) << "forced bytes get a name of their own";
    EXPECT_TRUE(QFileInfo::exists(first.archivePath)) << "the old archive stays";
    const publish::VerifyOptions verify{bucket,
                                        QStringLiteral("corvane"),
                                        QStringLiteral("macos"),
                                        QStringLiteral("https://example.invalid/bucket"),
                                        {}};
    EXPECT_TRUE(publish::verify(verify).isEmpty());
    // prune returns the paths it removed, and the lists are compared in order: the archive, then
    // its index. The replaced 1.0 archive goes, because it is not an earlier version that the
    // manifest would still name as the previous release.
    EXPECT_EQ(publish::prune(verify), (QStringList{first.archivePath, first.archivePath + QStringLiteral(".index")}));
    EXPECT_TRUE(QFileInfo::exists(forced.archivePath));
    EXPECT_TRUE(publish::verify(verify).isEmpty());
}

// Prune keeps every archive any manifest in the folder names: another platform's (whose
// name can end like this one's: "universal-macos" ends in "-macos"), and the previous
// release, which machines outside a rollout (or all, in a halt) are sent to.
TEST(Publisher, PruneKeepsWhatAnyManifestNames) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    auto universalOptions = optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket);
    // The same bundle is published for a second platform under the same id, so both platforms'
    // files share one folder. A search for names ending in "-macos.zip" would match this archive
    // as well, which is why the last check looks for it.
    universalOptions.platform = QStringLiteral("universal-macos");
    const auto universal = publish::publish(universalOptions);
    const auto first = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    makeBundle(dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("2.0"));
    auto staged = optionsFor(dir.file(QStringLiteral("b/Corvane.app")), bucket);
    // A release offered to a share of 20 leaves the other machines on 1.0, so the manifest has to
    // keep naming 1.0 and its archive has to stay.
    staged.rollout = 20;
    const auto second = publish::publish(staged);
    // The base URL is left empty here, unlike in the other tests; verify and prune must manage
    // with what the bucket itself holds.
    const publish::VerifyOptions verify{bucket, QStringLiteral("corvane"), QStringLiteral("macos"), {}, {}};
    EXPECT_EQ(publish::prune(verify), QStringList()) << "1.0 is the previous release of the rollout";
    EXPECT_TRUE(publish::verify(verify).isEmpty()) << publish::verify(verify).join(QLatin1Char('\n')).toStdString();
    // Widened to all: 1.0 stays named, for a halt.
    publish::setRollout({bucket, QStringLiteral("corvane"), QStringLiteral("macos"), {}, 100, {}, {}, {}});
    EXPECT_EQ(publish::prune(verify), QStringList());
    makeBundle(dir.file(QStringLiteral("c/Corvane.app")), QStringLiteral("3.0"));
    publish::publish(optionsFor(dir.file(QStringLiteral("c/Corvane.app")), bucket));
    // With 3.0 out, 2.0 becomes the previous release and nothing names the macos archive of 1.0
    // any more. The dry run has to return the same list as the real run that follows, while
    // leaving the files in place.
    EXPECT_EQ(publish::prune(verify, /*dryRun=*/true),
              (QStringList{first.archivePath, first.archivePath + QStringLiteral(".index")}));
    EXPECT_TRUE(QFileInfo::exists(first.archivePath)) << "a dry run removes nothing";
    EXPECT_EQ(publish::prune(verify), (QStringList{first.archivePath, first.archivePath + QStringLiteral(".index")}));
    EXPECT_TRUE(QFileInfo::exists(second.archivePath)) << "3.0's previous release";
    EXPECT_TRUE(QFileInfo::exists(universal.archivePath)) << universal.archivePath.toStdString();
    // A previous release's archive gone anyway is what verify now reports.
    QFile::remove(second.archivePath);
    // The archive of 2.0 was just deleted by hand. The current release is still complete, so this
    // shows that verify also follows the manifest to the previous release.
    EXPECT_TRUE(publish::verify(verify).join(QLatin1Char('\n')).contains(QStringLiteral("previous release 2.0")))
        << publish::verify(verify).join(QLatin1Char('\n')).toStdString();
}

// Patches against the earlier release: made for files that changed a little, named in the
// manifest, checked by --verify (a damaged one is found), removed by prune with their archive.
TEST(Publisher, PatchesAreMadeVerifiedAndPrunedWithTheirArchive) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    // One block of 200,000 bytes is used in both versions, so the two copies of lib.bin differ
    // only where the second one is edited.
    const QByteArray program = noise(200'000, 5);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    writeFile(dir.file(QStringLiteral("a/Corvane.app/Contents/Resources/lib.bin")), program);
    publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    makeBundle(dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("2.0"));
    // Ten bytes at offset 1000 are replaced by a text of ten characters, so the file keeps its
    // length and just bytes 1000 to 1009 differ. The copy is needed because replace changes the
    // array it is called on.
    writeFile(dir.file(QStringLiteral("b/Corvane.app/Contents/Resources/lib.bin")),
              QByteArray(program).replace(1000, 10, "new build!"));
    const auto published = publish::publish(optionsFor(dir.file(QStringLiteral("b/Corvane.app")), bucket));
    // Two files differ between 1.0 and 2.0, Info.plist with the version and lib.bin with the edit,
    // which gives two patches against the one earlier release. Filtering the notes and counting
    // also shows that the line appears once.
    EXPECT_TRUE(published.notes.filter(QStringLiteral("patches: 2 against 1 earlier release(s), ")).size() == 1)
        << published.notes.join(QLatin1Char('\n')).toStdString();
    const PlatformAsset asset = *parseManifest(readFile(published.manifestPath)).assetFor(QStringLiteral("macos"));
    // The companion files are named by adding a suffix to the archive's address, and the same
    // suffixes are used on the file paths below. A forced archive with a new name therefore gets
    // companions of its own.
    EXPECT_EQ(asset.patchesUrl, asset.url + QStringLiteral(".patches"));
    EXPECT_EQ(asset.patchListUrl, asset.url + QStringLiteral(".patchlist"));
    const PatchList list = PatchList::parse(readFile(published.archivePath + QStringLiteral(".patchlist")));
    ASSERT_EQ(list.entries.size(), 2u);
    // lib.bin is 200,000 bytes, so a total below 1000 can only come from storing differences and
    // not whole files.
    EXPECT_LT(list.patchesSize, 1000) << "a few bytes changed: a small patch";
    const publish::VerifyOptions verify{bucket,
                                        QStringLiteral("corvane"),
                                        QStringLiteral("macos"),
                                        QStringLiteral("https://example.invalid/bucket"),
                                        {}};
    EXPECT_EQ(publish::verify(verify), QStringList());

    const QString patches = published.archivePath + QStringLiteral(".patches");
    const QByteArray good = readFile(patches);
    QByteArray bad = good;
    // Flips the lowest bit of the second byte from the end. The file's length does not change, so
    // a check of sizes alone would miss the damage and the digest has to find it.
    bad[bad.size() - 2] = char(bad[bad.size() - 2] ^ 1);
    writeFile(patches, bad);
    EXPECT_EQ(publish::verify(verify).filter(QStringLiteral(" is damaged (its sha256)")).size(), 1)
        << publish::verify(verify).join(QLatin1Char('\n')).toStdString();
    // Put back so that the publish and prune below start from a sound bucket.
    writeFile(patches, good);

    auto again = optionsFor(dir.file(QStringLiteral("b/Corvane.app")), bucket);
    // Adding a file after 2.0 was published gives the same version other content, so the forced
    // publish makes a new archive and leaves the first 2.0 archive named by nothing.
    writeFile(dir.file(QStringLiteral("b/Corvane.app/Contents/Resources/more.txt")), "other bytes");
    again.force = true;
    publish::publish(again);
    const QStringList removed = publish::prune(verify);
    // The empty suffix stands for the archive itself. Each of its three companions has to be in
    // the list of removed files as well, or they would stay behind with nothing left to describe.
    for (const QString& beside :
         {QString(), QStringLiteral(".index"), QStringLiteral(".patches"), QStringLiteral(".patchlist")})
        EXPECT_TRUE(removed.contains(published.archivePath + beside)) << removed.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(publish::verify(verify), QStringList());
}

TEST(Publisher, SameAppZippedDifferentlyIsTheSameRelease) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    const auto first = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    // Same entries, other bytes (stored instead of deflated), as access times can cause,
    // published before file indexes were.
    QFile::remove(first.archivePath);
    QFile::remove(first.archivePath + QStringLiteral(".index"));
    // Puts an archive with the same entries but uncompressed content under the published name. The
    // manifest in the bucket still holds the old digest at this point, and the publish below has
    // to settle the two.
    makeZip(first.archivePath, dir.file(QStringLiteral("a")),
            {QStringLiteral("--options"), QStringLiteral("zip:compression=store"), QStringLiteral("Corvane.app")});
    const QByteArray stored = readFile(first.archivePath);
    const auto again = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    // Republishing has to compare what is in the archives, not their bytes. It finds the same app
    // and leaves the stored file alone.
    EXPECT_EQ(readFile(again.archivePath), stored) << "the published archive is kept";
    // The digest now returned belongs to the uncompressed archive that was kept, so it differs
    // from the first one. That verify then finds nothing shows that the manifest was brought into
    // line with the file.
    EXPECT_NE(again.sha256, first.sha256);
    EXPECT_TRUE(publish::verify({bucket,
                                 QStringLiteral("corvane"),
                                 QStringLiteral("macos"),
                                 QStringLiteral("https://example.invalid/bucket"),
                                 {}})
                    .isEmpty());
}

// A framework's links (Versions/Current) are the same links wherever the bundle is
// unpacked; only the access times zip records have changed.
TEST(Publisher, UnchangedBundleWithInternalLinksIsTheSameReleaseAfterItsAccessTimesChange) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    const QString bundle = dir.file(QStringLiteral("a/Corvane.app"));
    makeBundle(bundle, QStringLiteral("1.0"));
    const QString framework = bundle + QStringLiteral("/Contents/Frameworks/Kit.framework");
    writeFile(framework + QStringLiteral("/Versions/A/Kit"), "kit");
    // Two links build on each other: Kit leads to Versions/Current/Kit, and Current leads to A, so
    // the end is Versions/A/Kit. Both targets are relative and stay within the framework, so the
    // check for links that leave the bundle must let them through.
    QFile::link(QStringLiteral("A"), framework + QStringLiteral("/Versions/Current"));
    QFile::link(QStringLiteral("Versions/Current/Kit"), framework + QStringLiteral("/Kit"));
    const auto first = publish::publish(optionsFor(bundle, bucket));
    // Lists regular files at every depth and leaves links out, so each file's time is set once and
    // through its own path.
    QDirIterator it(bundle, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // The first entry sets the access time three days back, 86,400 times 3 or 259,200 seconds.
        // The second uses UTIME_OMIT, which leaves the modification time alone; changing that too
        // would no longer test access times by themselves.
        const timespec times[2] = {{std::time(nullptr) - 86'400 * 3, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(it.next()).constData(), times, 0), 0);
    }
    const auto again = publish::publish(optionsFor(bundle, bucket));
    // An equal digest means that the archive made first is still the release, although zipping the
    // bundle afresh could now give other bytes.
    EXPECT_EQ(again.sha256, first.sha256) << "the published archive is kept";
}

// One change made to a good bundle while it is being archived. The change gets the bundle's path,
// and says is a piece of the message that must name the result; several of these match messages
// from the checks of a bundle before archiving.
struct ChangeWhileArchiving {
    const char* name;
    std::function<void(const QString& bundle)> change;
    const char* says;
};

// Has no state; it binds the table of changes to the one test body below.
class PublisherArchiveCheckTest : public ::testing::TestWithParam<ChangeWhileArchiving> {};

// The bundle passes its checks, then changes before the archive is made: what would be
// published is the archive, and it is refused with the bucket as it was.
TEST_P(PublisherArchiveCheckTest, TheArchiveItselfIsChecked) {
    ScratchDir dir;
    const QString bucket = bucketWithARelease(dir);
    const auto before = treeSnapshot(bucket);
    const QString bundle = dir.file(QStringLiteral("new/Corvane.app"));
    makeBundle(bundle, QStringLiteral("2.0"));
    bool changed = false;
    const auto changeOnce = [&](const QString& step, double) {
        // The archiving step may be reported more than once, so the flag keeps the change to a
        // single application. It is set before the change runs.
        if (step == QStringLiteral("archiving") && !changed) {
            changed = true;
            GetParam().change(bundle);
        }
    };
    try {
        publish::publish(optionsFor(bundle, bucket), changeOnce);
        // ADD_FAILURE records the failure but goes on, unlike FAIL, so the bucket is still
        // compared after a publish that should not have succeeded.
        ADD_FAILURE() << "published";
    } catch (const StateFailure& failure) {
        EXPECT_TRUE(failure.message().contains(QString::fromUtf8(GetParam().says))) << failure.message().toStdString();
    }
    // Without this a publish refused for some earlier reason could pass for the right one: it
    // shows that the archiving step was reached and the change really made.
    EXPECT_TRUE(changed);
    EXPECT_EQ(treeSnapshot(bucket), before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PublisherArchiveCheckTest,
    ::testing::Values(
        ChangeWhileArchiving{"SetUserId",
                             [](const QString& bundle) {
                                 ::chmod(QFile::encodeName(bundle + QStringLiteral("/Contents/MacOS/app")), 04755);
                             },
                             "a set-user-id entry: Contents/MacOS/app"},
        ChangeWhileArchiving{"WorldWritable",
                             [](const QString& bundle) {
                                 // Adds a file that did not exist when the bundle was checked,
                                 // rather than altering one that did, so the check of the archive
                                 // has to go through its own entries.
                                 const QString file = bundle + QStringLiteral("/Contents/Resources/open.txt");
                                 writeFile(file, "x");
                                 ::chmod(QFile::encodeName(file), 0666);
                             },
                             "a world-writable entry: Contents/Resources/open.txt"},
        ChangeWhileArchiving{"LinkToEtc",
                             [](const QString& bundle) {
                                 // The link is made as Contents/etc and leads to an absolute path,
                                 // so it points out of the bundle wherever the archive is
                                 // unpacked.
                                 QFile::link(QStringLiteral("/etc"), bundle + QStringLiteral("/Contents/etc"));
                             },
                             "a link that leaves the bundle: Contents/etc -> /etc"},
        ChangeWhileArchiving{"OtherVersion",
                             [](const QString& bundle) {
                                 // The version was read as 2.0 before archiving, and the archive
                                 // then holds a plist saying 9.9. Publishing it would offer one
                                 // version and install another, so the message has to give both.
                                 writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
                                           plistWithVersion(QStringLiteral("9.9")).toUtf8());
                             },
                             "holds version 9.9, not 2.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file index beside the archive is the archive's: its digest is the manifest's and
// it describes the archive entry by entry; a changed one is named.
TEST(Publisher, FileIndexIsWrittenAndVerified) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    // The same 100,000 bytes go into both versions, giving a file that a delta update does not
    // need to fetch.
    writeFile(dir.file(QStringLiteral("a/Corvane.app/Contents/Resources/big.txt")), QByteArray(100'000, 'x'));
    publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    makeBundle(dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("2.0"));
    writeFile(dir.file(QStringLiteral("b/Corvane.app/Contents/Resources/big.txt")), QByteArray(100'000, 'x'));
    const auto published = publish::publish(optionsFor(dir.file(QStringLiteral("b/Corvane.app")), bucket));
    // Info.plist changed; the program and big.txt are the same content.
    qint64 plist = 0, stored = 0;
    // Works out the expected note from an index built directly from the archive. Only entries for
    // files are added up; folders and links are passed over. stored ends as the sum over all files
    // and plist as the share of the one that changed.
    for (const FileIndexEntry& entry : buildFileIndex(published.archivePath).entries) {
        if (entry.kind != FileIndexEntry::Kind::file) continue;
        stored += entry.stored;
        if (entry.path.endsWith(QStringLiteral("Info.plist"))) plist = entry.stored;
    }
    // The three files are Info.plist, the program and big.txt, and only the first changed. The
    // percentage has one decimal: if the plist took 250 of 1000 stored bytes, the note would end
    // in 25.0 %.
    EXPECT_TRUE(published.notes.contains(
        QStringLiteral("against 1.0: 1 of 3 files changed, %1 of %2 archive bytes to fetch by delta (%3 %)")
            .arg(plist)
            .arg(stored)
            .arg(100.0 * double(plist) / double(stored), 0, 'f', 1)))
        << published.notes.join(QLatin1Char('\n')).toStdString();
    const QString index = published.archivePath + QStringLiteral(".index");
    const AppManifest manifest = parseManifest(readFile(published.manifestPath));
    const PlatformAsset asset = *manifest.assetFor(QStringLiteral("macos"));
    EXPECT_EQ(asset.indexUrl, asset.url + QStringLiteral(".index"));
    // Parses the published index and compares it with one built anew from the archive, so every
    // entry has to agree and not just the digest.
    EXPECT_EQ(FileIndex::parse(readFile(index)), buildFileIndex(published.archivePath));
    const publish::VerifyOptions verify{bucket,
                                        QStringLiteral("corvane"),
                                        QStringLiteral("macos"),
                                        QStringLiteral("https://example.invalid/bucket"),
                                        {}};
    EXPECT_EQ(publish::verify(verify), QStringList());

    const QByteArray good = readFile(index);
    QByteArray other = good;
    // Changes one mode column from 644 to 666, with the tabs included so that the digits cannot
    // match inside another field. The assertion after it makes sure that something was replaced;
    // otherwise the rest would test an unchanged file.
    other.replace("\t644\t", "\t666\t");
    ASSERT_NE(other, good);
    writeFile(index, other);
    // Only the first 24 characters are compared, the fixed text and the start of the word after
    // it, because the digests that follow depend on the archive.
    EXPECT_EQ(publish::verify(verify).join(QLatin1Char('\n')).left(24), QStringLiteral("indexSha256 mismatch: ma"));
    // Consistent with the manifest, yet not the archive's.
    AppManifest edited = manifest;
    // Writes the altered index's own digest into the manifest, so the digest check now passes and
    // only the comparison with the archive's entries can find the change. front() is the macos
    // entry, the only platform published here.
    edited.platforms.front().second.indexSha256 =
        QString::fromLatin1(QCryptographicHash::hash(other, QCryptographicHash::Sha256).toHex());
    writeFile(published.manifestPath, QByteArray::fromStdString(edited.toJson().dump(2)));
    EXPECT_EQ(publish::verify(verify), QStringList{QStringLiteral("the file index does not describe the archive")});
    QFile::remove(index);
    EXPECT_EQ(publish::verify(verify),
              QStringList{
                  QStringLiteral("the file index %1 named by the manifest is not in the bucket").arg(*asset.indexUrl)});
}

TEST(Publisher, VerifyCatchesTamperingAndVersionDrift) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("3.1"));
    const auto published = publish::publish(optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket));
    const publish::VerifyOptions verify{bucket,
                                        QStringLiteral("corvane"),
                                        QStringLiteral("macos"),
                                        QStringLiteral("https://example.invalid/bucket"),
                                        {}};

    QByteArray manifest = readFile(published.manifestPath);
    // The quotes are part of the search, so just the version value changes. The 3.1 inside the
    // archive's name, as in Corvane-3.1-macos.zip, is left alone, and the manifest still leads to
    // the right file.
    writeFile(published.manifestPath, QByteArray(manifest).replace("\"3.1\"", "\"3.2\""));
    QStringList problems = publish::verify(verify);
    // An assertion, because the next line reads the first element. One changed value must give one
    // problem, and its text has to hold both versions.
    ASSERT_EQ(problems.size(), 1);
    EXPECT_TRUE(problems[0].contains(QStringLiteral("3.1")) && problems[0].contains(QStringLiteral("3.2")));
    writeFile(published.manifestPath, manifest);

    QFile archive(published.archivePath);
    ASSERT_TRUE(archive.open(QIODevice::Append));
    // Adds eight bytes after the end of the archive. The digest covers the whole file, so it no
    // longer matches, and that has to be the first problem in the list.
    archive.write("tampered");
    archive.close();
    problems = publish::verify(verify);
    ASSERT_FALSE(problems.isEmpty());
    EXPECT_TRUE(problems[0].startsWith(QStringLiteral("sha256 mismatch")));

    QFile::remove(published.archivePath);
    // value(0) gives an empty string if the list is empty, so a verify that finds nothing fails
    // this check instead of reading past the end.
    EXPECT_TRUE(publish::verify(verify).value(0).contains(QStringLiteral("not in the bucket")));
}

// Releases that would not install, made by hand in the bucket as a careless or hostile
// upload would; verify must name every problem.
struct Unsound {
    // One release altered by hand. prepare is a plain function pointer, so its lambdas cannot
    // capture anything and get the two folders they work in as arguments.
    const char* name;
    // Builds the archive's source tree under src (holding Corvane.app) or spoils the
    // bucket; the archive is re-zipped from src and the manifest's digest refreshed (its
    // sizes dropped, as a hand-made manifest would have none).
    void (*prepare)(const QString& src, const QString& outside);
    // Each text has to appear in the problems, and the length of this list is also the exact
    // number of problems expected. An empty list therefore states that the release is good.
    QList<const char*> mentions;
    // Set to false when prepare has replaced the archive in the bucket itself. Zipping again would
    // overwrite that work and refresh the digest that the case needs to be stale.
    bool rezip = true;
};

// Stateless; it runs the test body below once for each row of hand-made releases.
class PublisherVerifyTest : public ::testing::TestWithParam<Unsound> {};

TEST_P(PublisherVerifyTest, ReportsEveryProblem) {
    // The second scratch folder lies outside the tree that is zipped, for the case where the
    // bundle is moved away and only a link to it remains.
    ScratchDir dir, outside;
    const QString bucket = dir.file(QStringLiteral("bucket")), src = dir.file(QStringLiteral("src"));
    QDir().mkpath(bucket);
    makeBundle(src + QStringLiteral("/Corvane.app"), QStringLiteral("3.1"));
    const auto published = publish::publish(optionsFor(src + QStringLiteral("/Corvane.app"), bucket));
    GetParam().prepare(src, outside.path());
    if (GetParam().rezip) {
        QFile::remove(published.archivePath);
        // QDir::System is needed for the dangling link: Qt leaves broken links out of a listing
        // without it, and the archive would then lack the very entry that the case is about.
        makeZip(published.archivePath, src,
                QDir(src).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot));
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(readFile(published.archivePath), QCryptographicHash::Sha256).toHex());
        AppManifest manifest = parseManifest(readFile(published.manifestPath));
        PlatformAsset& asset = manifest.platforms.front().second;
        // The manifest gets the digest of the new archive, and the fields about size and index are
        // cleared because they describe the old one. Left in place, they would add problems of
        // their own and upset the exact count below.
        asset.sha256 = digest;
        asset.size.reset();
        asset.unpackedSize.reset();
        asset.indexUrl.reset();
        asset.indexSha256.reset();
        writeFile(published.manifestPath, QByteArray::fromStdString(manifest.toJson().dump(2)));
    }
    const QStringList problems = publish::verify({bucket,
                                                  QStringLiteral("corvane"),
                                                  QStringLiteral("macos"),
                                                  QStringLiteral("https://example.invalid/bucket"),
                                                  {}});
    // Comparing the number catches a problem reported twice or an unexpected extra one, which the
    // search for each text below would not notice.
    EXPECT_EQ(problems.size(), GetParam().mentions.size()) << problems.join(QLatin1Char('\n')).toStdString();
    for (const char* mention : GetParam().mentions)
        EXPECT_TRUE(problems.join(QLatin1Char('\n')).contains(QString::fromUtf8(mention)))
            << mention << "\n"
            << problems.join(QLatin1Char('\n')).toStdString();
}

// The first row changes nothing and expects no problems. It shows that zipping again and rewriting
// the manifest are harmless in themselves, so what the other rows report comes from their own
// change.
INSTANTIATE_TEST_SUITE_P(
    Releases, PublisherVerifyTest,
    ::testing::Values(
        Unsound{"Sound", [](const QString&, const QString&) {}, {}},
        Unsound{"BundleIsADanglingLink",
                [](const QString& src, const QString&) {
                    // The bundle is replaced by a link whose target does not exist, so the problem
                    // has to be found from the link and not by opening what it leads to.
                    QDir(src + QStringLiteral("/Corvane.app")).removeRecursively();
                    QFile::link(QStringLiteral("/nonexistent/Corvane.app"), src + QStringLiteral("/Corvane.app"));
                },
                {"is a link to /nonexistent/Corvane.app"}},
        Unsound{"BundleIsALinkToThisMachine",
                [](const QString& src, const QString& outside) {
                    // Here the link does resolve on this machine and leads to a complete bundle of
                    // the right version. Following it would make the release look fine, though
                    // nobody else would have the target.
                    QDir().rename(src + QStringLiteral("/Corvane.app"), outside + QStringLiteral("/Corvane.app"));
                    QFile::link(outside + QStringLiteral("/Corvane.app"), src + QStringLiteral("/Corvane.app"));
                },
                {"is a link to"}},
        Unsound{"LinksOutOfTheBundle",
                [](const QString& src, const QString&) {
                    // The first target is absolute. The second climbs from Contents: one step up
                    // is the bundle, two the folder that holds it, so it ends beside the bundle.
                    // Both have to be named, since verify must not stop at the first.
                    QFile::link(QStringLiteral("/tmp/devdata"), src + QStringLiteral("/Corvane.app/Contents/data"));
                    QFile::link(QStringLiteral("../../outside"), src + QStringLiteral("/Corvane.app/Contents/up"));
                },
                {"Contents/data -> /tmp/devdata", "Contents/up -> ../../outside"}},
        Unsound{"EntryBesideTheBundle",
                [](const QString& src, const QString&) { writeFile(src + QStringLiteral("/README.txt"), "stray"); },
                {"an entry outside the bundle: README.txt"}},
        Unsound{"WrongVersion",
                [](const QString& src, const QString&) {
                    // Builds the bundle again in place with version 3.0, while the manifest still
                    // announces 3.1. The digest is refreshed afterwards, so the version is the
                    // only disagreement.
                    makeBundle(src + QStringLiteral("/Corvane.app"), QStringLiteral("3.0"));
                },
                {"version 3.0 differs from latestVersion 3.1"}},
        Unsound{"DigestMismatchAndWrongVersion",
                [](const QString& src, const QString&) {
                    const QString archive = QDir(src + QStringLiteral("/../bucket/corvane"))
                                                .absoluteFilePath(QStringLiteral("Corvane-3.1-macos.zip"));
                    // The rebuilt bundle is zipped straight into the bucket under the published
                    // name. A wrong digest must not end the check: the version inside the archive
                    // has to be reported as well.
                    makeBundle(src + QStringLiteral("/Corvane.app"), QStringLiteral("3.0"));
                    QFile::remove(archive);
                    makeZip(archive, src, {QStringLiteral("Corvane.app")});  // the manifest keeps the old digest
                },
                {"sha256 mismatch", "version 3.0 differs"},
                false},
        Unsound{"NotAnArchive",
                [](const QString& src, const QString&) {
                    // 300 identical bytes are no zip archive. The manifest still has its digest
                    // and size here, so the one file gives three problems: digest, size and the
                    // failed extraction.
                    writeFile(src + QStringLiteral("/../bucket/corvane/Corvane-3.1-macos.zip"), QByteArray(300, 'x'));
                },
                {"sha256 mismatch", "size mismatch", "cannot extract"},
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublisherCli, HelpAndOneLineErrors) {
    const QString tool = QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish");
    QByteArray output;
    EXPECT_EQ(run(tool, {QStringLiteral("--help")}, &output), 0);
    for (const char* command :
         {"publish", "verify", "status", "rollout", "halt", "resume", "prune", "keygen", "timestamp"})
        EXPECT_TRUE(output.contains(command)) << command;
    EXPECT_TRUE(output.contains("3 refused")) << "exit statuses";
    EXPECT_EQ(run(tool, {QStringLiteral("publish"), QStringLiteral("--help")}, &output), 0);
    for (const char* option : {"--bundle", "--bucket", "--name", "--id", "--platform", "--base-url", "--notes",
                               "--force", "--percent", "--dry-run", "--json", "--signing-key", "Exit status"})
        EXPECT_TRUE(output.contains(option)) << option;
    // The help text may be wrapped and indented; simplified() turns each run of white space into
    // one space, so the phrase is found even across a line break.
    EXPECT_TRUE(output.simplified().contains("also spelled --rollout")) << "the older name";
    EXPECT_EQ(run(tool, {QStringLiteral("timestamp"), QStringLiteral("-h")}, &output), 0);
    EXPECT_TRUE(output.contains("--timestamp-key FILE")) << output.toStdString();
    EXPECT_EQ(run(tool, {QStringLiteral("--version")}, &output), 0);
    EXPECT_TRUE(output.startsWith("vantle-publish ")) << output.toStdString();
    ScratchDir dir;
    // Bad usage exits 2 with one line; a missing bundle is bad usage too.
    const struct {
        // The command line after the program's name. The first row names no command and goes
        // straight to options, which is taken as a publish.
        QStringList args;
        const char* says;
    } usage[] = {
        {{QStringLiteral("--bucket"), dir.path(), QStringLiteral("--bundle"), dir.file(QStringLiteral("None.app"))},
         "not an app bundle"},
        {{QStringLiteral("rollout"), QStringLiteral("--bucket"), dir.path(), QStringLiteral("--percent"),
          QStringLiteral("101")},
         "--percent needs a percentage"},
        {{QStringLiteral("status"), QStringLiteral("--bucket"), dir.path(), QStringLiteral("--percent"),
          QStringLiteral("5")},
         "unknown option --percent for status"},
        {{QStringLiteral("halt")}, "halt needs --bucket"},
        {{QStringLiteral("publish-it")}, "unknown command"},
        {{QStringLiteral("timestamp"), QStringLiteral("--bucket"), dir.path(), QStringLiteral("--timestamp-key"),
          dir.file(QStringLiteral("k")), QStringLiteral("--days"), QStringLiteral("32")},
         "--days needs a number from 1 to 31"},
    };
    for (const auto& [args, says] : usage) {
        // Status 2 is kept apart from 3, which the help calls refused, so a script can tell a
        // mistyped command from a release that was turned down. Counting line breaks checks that
        // the message stays on a single line.
        EXPECT_EQ(run(tool, args, &output), 2) << says;
        EXPECT_EQ(output.count('\n'), 1) << output.toStdString();
        EXPECT_TRUE(output.startsWith("vantle-publish: error: ")) << output.toStdString();
        EXPECT_TRUE(output.contains(says)) << output.toStdString();
    }
    // With --json the failure is one object too.
    EXPECT_EQ(run(tool, {QStringLiteral("halt"), QStringLiteral("--json")}, &output), 2);
    // Skips whatever was printed ahead of the first brace, so that only the JSON object is parsed.
    // Its exitCode field has to repeat the status of the process.
    const QByteArray object = output.mid(output.indexOf('{'));
    const Json failure = parseJsonObject(object, "the output");
    EXPECT_EQ(failure["exitCode"], 2);
    EXPECT_EQ(failure["ok"], false);
}

}  // namespace

namespace {

// The public key keygen printed.
QString printedPublicKey(const QByteArray& output) {
    // Takes the run of characters without spaces that follows the words and one or more spaces.
    // With no match captured(1) is an empty string, so a caller that depends on the key has to
    // check it.
    const auto match = QRegularExpression(QStringLiteral("public key +(\\S+)")).match(QString::fromUtf8(output));
    return match.captured(1);
}

// The bucket folder is served as it is: a signing key made or used inside it is refused,
// also through a link and before anything is written.
TEST(PublisherCli, SigningKeyInsideTheBucketIsRefused) {
    const QString tool = QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish");
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("src/Corvane.app")), QStringLiteral("1.0"));
    QByteArray output;
    // Publishes without a key first, so the bucket is in use and already has its corvane folder
    // when keygen is pointed at it.
    ASSERT_EQ(
        run(tool, {QStringLiteral("--bundle"), dir.file(QStringLiteral("src/Corvane.app")), QStringLiteral("--bucket"),
                   bucket, QStringLiteral("--base-url"), QStringLiteral("https://example.invalid/bucket")}),
        0);
    // keygen into the bucket itself, a new folder in it, and through a link to it.
    QFile::link(bucket, dir.file(QStringLiteral("served")));
    // Three ways into the bucket: a folder that does not exist yet, the release folder that does,
    // and a path that reaches the bucket through the link made above. The third does not start
    // with the bucket's path, so comparing the text of the paths is not enough.
    for (const QString& out : {bucket + QStringLiteral("/keys"), bucket + QStringLiteral("/corvane"),
                               dir.file(QStringLiteral("served/keys"))}) {
        EXPECT_EQ(run(tool, {QStringLiteral("keygen"), QStringLiteral("--out"), out}, &output), 3) << out.toStdString();
        EXPECT_TRUE(output.contains("which is served as it is")) << output.toStdString();
    }
    // A key made elsewhere, then put into an empty bucket folder that the publish names.
    ASSERT_EQ(run(tool, {QStringLiteral("keygen"), QStringLiteral("--out"), dir.file(QStringLiteral("keys"))}), 0);
    const QString fresh = dir.file(QStringLiteral("fresh-bucket"));
    QDir().mkpath(fresh);
    QFile::copy(dir.file(QStringLiteral("keys/release-signing.key")), fresh + QStringLiteral("/release.key"));
    // Read and write for the owner only. A key open to others is refused for that reason, as the
    // signed round trip shows, so narrow permissions leave the key's place in the bucket as the
    // cause.
    QFile::setPermissions(fresh + QStringLiteral("/release.key"), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(run(tool,
                  {QStringLiteral("--bundle"), dir.file(QStringLiteral("src/Corvane.app")), QStringLiteral("--bucket"),
                   fresh, QStringLiteral("--signing-key"), fresh + QStringLiteral("/release.key"),
                   QStringLiteral("--base-url"), QStringLiteral("https://example.invalid/bucket")},
                  &output),
              3);
    EXPECT_TRUE(output.contains("which is served as it is")) << output.toStdString();
    // The copied key has to be the only entry, so the refusal came before a release folder was
    // made.
    EXPECT_EQ(QDir(fresh).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("release.key")})
        << "nothing published";
    // Covers two of the keygen attempts at once, because served/keys leads to the same folder as
    // keys in the bucket.
    EXPECT_FALSE(QFileInfo::exists(bucket + QStringLiteral("/keys")));
}

// Goes through the life of a signed release with the built tool: make keys, publish, verify with
// various keys, alter the manifest, then publish a pre-release, its release and a rollback. The
// steps share one bucket, so each has to leave it sound for the next.
TEST(PublisherCli, SignedReleaseRoundTrip) {
    const QString tool = QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish");
    ScratchDir dir;
    const QString keys = dir.file(QStringLiteral("keys")), bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    makeBundle(dir.file(QStringLiteral("src/Corvane.app")), QStringLiteral("4.0"));
    QByteArray output;
    ASSERT_EQ(run(tool, {QStringLiteral("keygen"), QStringLiteral("--out"), keys}, &output), 0) << output.toStdString();
    const QString publicKey = printedPublicKey(output);
    // Decoding the printed key must give 32 bytes. It is an assertion, since the verify commands
    // below would tell nothing if the key had not been read from the output.
    ASSERT_EQ(QByteArray::fromBase64(publicKey.toLatin1()).size(), 32) << output.toStdString();
    const QString key = keys + QStringLiteral("/release-signing.key");
    // Qt keeps the permissions for group and others in the two lowest hexadecimal digits, with
    // ReadGroup 0x0040 and ReadOther 0x0004. The mask 0x0077 picks out read, write and execute for
    // both, so zero means neither has access.
    EXPECT_EQ(QFileInfo(key).permissions() & 0x0077, 0) << "readable by the owner only";
    EXPECT_EQ(run(tool, {QStringLiteral("keygen"), QStringLiteral("--out"), keys}, &output), 3)
        << "never overwrites a key";
    ScratchDir other;
    ASSERT_EQ(run(tool, {QStringLiteral("keygen"), QStringLiteral("--out"), other.path()}, &output), 0);
    const QString otherPublicKey = printedPublicKey(output);

    const QStringList publish{QStringLiteral("--bundle"),      dir.file(QStringLiteral("src/Corvane.app")),
                              QStringLiteral("--bucket"),      bucket,
                              QStringLiteral("--signing-key"), key,
                              QStringLiteral("--base-url"),    QStringLiteral("https://example.invalid/bucket")};
    // Opens the key to its group and to others, the case in which the tool must refuse to use it.
    // The permissions are narrowed again below, and the very same command then succeeds.
    QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    EXPECT_EQ(run(tool, publish, &output), 3);
    EXPECT_TRUE(output.contains("open to group or others")) << output.toStdString();
    EXPECT_TRUE(treeSnapshot(bucket).isEmpty()) << "a refused key writes nothing";
    QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_EQ(run(tool, publish, &output), 0) << output.toStdString();
    EXPECT_TRUE(readFile(bucket + QStringLiteral("/corvane/manifest.macos.json")).contains("\"signature\""));
    // The public key must not travel in the manifest beside the signature: an installer needs to
    // have it from elsewhere, or anyone who can write the manifest could supply both.
    EXPECT_FALSE(readFile(bucket + QStringLiteral("/corvane/manifest.macos.json")).contains(publicKey.toLatin1()));

    const QStringList verify{QStringLiteral("--verify"), QStringLiteral("--bucket"), bucket};
    EXPECT_EQ(run(tool, verify + QStringList{QStringLiteral("--public-key"), publicKey}, &output), 0)
        << output.toStdString();
    // The option takes a list separated by commas. The matching key comes second, so verify has to
    // go on after the first one fails.
    EXPECT_EQ(
        run(tool, verify + QStringList{QStringLiteral("--public-key"), otherPublicKey + QLatin1Char(',') + publicKey}),
        0)
        << "any listed key will do";
    EXPECT_EQ(run(tool, verify + QStringList{QStringLiteral("--public-key"), otherPublicKey}, &output), 3);
    EXPECT_TRUE(output.contains("signature: ")) << output.toStdString();

    // Every signed value is checked: an edited name, size or allowance, or a first-version
    // signature that no longer matches, is named.
    const QString manifestPath = bucket + QStringLiteral("/corvane/manifest.macos.json");
    // Kept unchanged as the starting point for each edit below and as the state to return to.
    const QByteArray signedManifest = readFile(manifestPath);
    const struct {
        // Used only to tell which row failed; edit changes the parsed manifest, and problem is the
        // text that verify has to print for it.
        const char* name;
        std::function<void(Json&)> edit;
        const char* problem;
    } edits[] = {
        {"name", [](Json& m) { m["name"] = "Other"; }, "signature: 릴리스 서명 검증 실패: 어떤 신뢰 키로도"},
        {"size", [](Json& m) { m["platforms"]["macos"]["size"] = 1; },
         "signature: 릴리스 서명 검증 실패: 어떤 신뢰 키로도"},
        {"allowance", [](Json& m) { m["platforms"]["macos"]["allowDowngrade"] = true; },
         "signature: 릴리스 서명 검증 실패: 어떤 신뢰 키로도"},
        {"first signature",
         [](Json& m) { m["platforms"]["macos"]["signature"] = m["platforms"]["macos"]["signatureV2"]; },
         "signature: the first version's signature (for older installers) is not valid"},
        {"second signature", [](Json& m) { m["platforms"]["macos"].erase("signatureV2"); },
         "signature: 릴리스 서명 검증 실패: manifest 에 signatureV2 없음"},
        {"third signature", [](Json& m) { m["platforms"]["macos"].erase("signatureV3"); },
         "signature: the file index's signature (signatureV3) is missing or not valid"},
        {"index digest", [](Json& m) { m["platforms"]["macos"]["indexSha256"] = std::string(64, 'a'); },
         "signature: the file index's signature (signatureV3) is missing or not valid"},
    };
    for (const auto& edit : edits) {
        // Parses the good manifest afresh for each row, so the edits do not add up and each
        // reported problem belongs to one change.
        Json manifest = parseJsonObject(signedManifest, "the manifest");
        edit.edit(manifest);
        writeFile(manifestPath, QByteArray::fromStdString(manifest.dump()));
        EXPECT_EQ(run(tool, verify + QStringList{QStringLiteral("--public-key"), publicKey}, &output), 3) << edit.name;
        EXPECT_TRUE(output.contains(edit.problem)) << edit.name << ": " << output.toStdString();
    }
    // The publishes that follow work on top of this manifest and sign again, which needs the
    // genuine one in place.
    writeFile(manifestPath, signedManifest);

    // A pre-release, then its release: not a downgrade. Going back is, and is signed as
    // allowed only when asked for.
    makeBundle(dir.file(QStringLiteral("beta/Corvane.app")), QStringLiteral("5.0-beta.1"));
    makeBundle(dir.file(QStringLiteral("final/Corvane.app")), QStringLiteral("5.0"));
    // Builds the command for a bundle in one of the source folders. No base URL is passed this
    // time, unlike in the first publish to this bucket.
    const auto publishOf = [&](const char* folder) {
        return QStringList{
            QStringLiteral("--bundle"),      dir.file(QString::fromLatin1(folder) + QStringLiteral("/Corvane.app")),
            QStringLiteral("--bucket"),      bucket,
            QStringLiteral("--signing-key"), key};
    };
    ASSERT_EQ(run(tool, publishOf("beta"), &output), 0) << output.toStdString();
    ASSERT_EQ(run(tool, publishOf("final"), &output), 0) << output.toStdString();
    EXPECT_EQ(run(tool, publishOf("src"), &output), 3) << "4.0 after 5.0";
    ASSERT_EQ(run(tool, publishOf("src") << QStringLiteral("--allow-downgrade"), &output), 0) << output.toStdString();
    // The permission to go back is recorded in the manifest, where an installer can read it, and
    // it is among the signed values: the edit that added it by hand above was rejected.
    EXPECT_TRUE(parseManifest(readFile(manifestPath)).assetFor(QStringLiteral("macos"))->allowDowngrade);
    EXPECT_EQ(run(tool, verify + QStringList{QStringLiteral("--public-key"), publicKey}, &output), 0)
        << output.toStdString();
}

}  // namespace

namespace {

// The tool's path for the tests from here on. The build folder's macro has to expand to a string
// literal, as it is joined to the rest of the path at compile time.
const QString kTool = QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish");

// A bundle large enough that zipping it takes a moment.
QString bigBundle(const QString& at) {
    makeBundle(at, QStringLiteral("5.0"));
    // 48 shifted left by 20 is 50,331,648 bytes, or 48 MiB. The array starts out uninitialised
    // because the loop below sets every byte.
    QByteArray noise(48 << 20, Qt::Uninitialized);
    quint32 x = 12345;
    // A linear congruential generator that relies on unsigned arithmetic wrapping at 32 bits and
    // keeps the top eight bits. From 12345 the first state is 87,628,868, which gives the byte 5.
    // The seed is fixed, so every run has the same data, and such noise hardly compresses, which
    // keeps the zipping slow.
    for (char& c : noise) c = char((x = x * 1664525u + 1013904223u) >> 24);
    writeFile(at + QStringLiteral("/Contents/Resources/data.bin"), noise);
    return at;
}

// Lists the working folders of publishes that have not finished. Their names begin with a dot, so
// the listing needs QDir::Hidden to show them.
QStringList stagingFolders(const QString& bucket) {
    return QDir(bucket + QStringLiteral("/corvane"))
        .entryList({QStringLiteral(".publish-*")}, QDir::Dirs | QDir::Hidden);
}

TEST(PublisherCli, InterruptedPublishLeavesNothingAndAKilledOneIsClearedNextTime) {
    ScratchDir dir;
    const QString bucket = bucketWithARelease(dir);
    const auto before = treeSnapshot(bucket);
    // The bundle is built once and the same command line is used for all three runs, so the last
    // run meets exactly what the killed one was doing.
    const QStringList args{QStringLiteral("--bundle"), bigBundle(dir.file(QStringLiteral("big/Corvane.app"))),
                           QStringLiteral("--bucket"), bucket};
    // Starts the tool and waits up to 20 seconds until a staging folder holds a file, which means
    // that writing has begun. Signalling earlier could hit the process before it had anything to
    // clean up. The result is false when the time runs out.
    const auto startAndWaitForStaging = [&](QProcess& tool) {
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(kTool, args);
        return waitUntil(
            [&] {
                const QStringList staging = stagingFolders(bucket);
                // first() is reached only if the list is not empty. If the folder disappears
                // between the two listings, the second one is empty and the condition is simply
                // tried again.
                return !staging.isEmpty() &&
                       !QDir(bucket + QStringLiteral("/corvane/") + staging.first()).entryList(QDir::Files).isEmpty();
            },
            20'000);
    };

    QProcess terminated;
    ASSERT_TRUE(startAndWaitForStaging(terminated));
    ::kill(pid_t(terminated.processId()), SIGTERM);
    ASSERT_TRUE(terminated.waitForFinished(20'000));
    // A normal exit with status 4 means that the tool caught the signal and ended by itself, so it
    // had the chance to remove its staging folder.
    EXPECT_EQ(terminated.exitCode(), 4);
    EXPECT_TRUE(terminated.readAll().contains("interrupted"));
    EXPECT_EQ(treeSnapshot(bucket), before) << "no staging folder, no partial archive";

    QProcess killed;
    ASSERT_TRUE(startAndWaitForStaging(killed));
    ::kill(pid_t(killed.processId()), SIGKILL);
    // waitForFinished also returns true for a process ended by a signal. The exit code is not
    // looked at here, as the process did not get to choose one.
    ASSERT_TRUE(killed.waitForFinished(20'000));
    const QStringList left = stagingFolders(bucket);
    ASSERT_EQ(left.size(), 1) << "SIGKILL cannot be handled";
    QByteArray output;
    // The next publish has to do two things: succeed despite the leftover folder, and remove it
    // with a message saying so.
    ASSERT_EQ(run(kTool, args, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("left by an interrupted publish")) << output.toStdString();
    EXPECT_TRUE(stagingFolders(bucket).isEmpty());
}

TEST(PublisherCli, ForceWithAnUnreplaceableManifestKeepsTheOldReleaseInstallable) {
    // Tries the command with a harmless program first. Where a private mount namespace cannot be
    // made, for example for lack of privileges, the test is skipped and not failed.
    if (run(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("true")}) != 0)
        GTEST_SKIP() << "no private mount namespaces here";
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    NginxBucket nginx(bucket);
    makeBundle(dir.file(QStringLiteral("a/Corvane.app")), QStringLiteral("1.0"));
    auto options = optionsFor(dir.file(QStringLiteral("a/Corvane.app")), bucket);
    options.baseUrl = nginx.baseUrl();
    const auto first = publish::publish(options);
    makeBundle(dir.file(QStringLiteral("b/Corvane.app")), QStringLiteral("1.0"), QStringLiteral("app"),
               "#!/bin/sh\necho other\n");
    // The manifest made a read-only mount point: it cannot be replaced, as on a bucket
    // whose manifest object is locked.
    const QString script =
        QStringLiteral(
            "mount --bind '%1' '%1' && mount -o remount,bind,ro '%1' && exec '%2' --force --bundle '%3' "
            "--bucket '%4' --base-url '%5'")
            .arg(first.manifestPath, kTool, dir.file(QStringLiteral("b/Corvane.app")), bucket, nginx.baseUrl());
    QByteArray output;
    // The mounts exist only in the namespace of this child process, so the local server and the
    // checks below see the bucket without them. The shell replaces itself with the tool through
    // exec, so the status 4 is the tool's own.
    EXPECT_EQ(run(QStringLiteral("unshare"),
                  {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                   QStringLiteral("sh"), QStringLiteral("-c"), script},
                  &output),
              4)
        << output.toStdString();
    EXPECT_TRUE(output.contains("cannot write")) << output.toStdString();

    // The installer's own fetch and verified download still succeed on the old release.
    const AppManifest manifest = fetchManifestOnce(testTarget(nginx.baseUrl()));
    const PlatformAsset asset = *manifest.assetFor(QStringLiteral("macos"));
    // The manifest still names the first archive. Had the forced publish overwritten that archive
    // before failing on the manifest, the digest here would fit a file that no longer exists.
    EXPECT_EQ(asset.sha256, first.sha256);
    HttpSession session(kNetwork);
    EXPECT_NO_THROW(runTask(downloadZip(
        ArchiveDownload{asset.url, dir.file(QStringLiteral("got.zip")), asset.sha256, std::nullopt, {}, {}},
        [](const DownloadProgress&) {}, session, never)));
    EXPECT_TRUE(
        publish::verify({bucket, QStringLiteral("corvane"), QStringLiteral("macos"), nginx.baseUrl(), {}}).isEmpty());
}

}  // namespace

namespace {

// A bucket writer (a leaked upload key, a compromised origin) edits the bucket between a
// release engineer's signing commands: what a command signs again, or carries over, must
// verify with its key first. Refused with exit 3, the bucket as it was.
struct Laundering {
    // Becomes the end of the test's name, so it has to be unique in the table.
    const char* name;
    // Given the signing key, the other release key and the timestamp key, the bucket, and a
    // folder for bundles: arranges the bucket and gives the command that must be refused.
    std::function<QStringList(const QString& key, const QString& other, const QString& stampKey, const QString& bucket,
                              const ScratchDir& dir)>
        arrange;
    // Has to appear in the refusal. It tells which check spoke: a signature that does not fit, a
    // key that is not trusted, or a key meant for another use.
    const char* mentions;
};

// Without state of its own; the test below makes fresh keys and a fresh bucket for each row.
class SigningCommandVerifiesFirst : public ::testing::TestWithParam<Laundering> {};

// The bucket's manifest edited as a writer would, keeping every signature.
void editManifest(const QString& bucket, const std::function<void(Json&)>& edit) {
    const QString path = bucket + QStringLiteral("/corvane/manifest.macos.json");
    // Works on the parsed manifest, so a case can change one field and leave the signatures beside
    // it as they were. They then no longer fit the edited content.
    Json manifest = parseJsonObject(readFile(path), "the manifest");
    edit(manifest);
    writeFile(path, QByteArray::fromStdString(manifest.dump()));
}

// Returns the command line for a publish of the given version; callers add further options with
// <<. An empty key leaves out --signing-key, which makes the release unsigned.
QStringList publishArgs(const ScratchDir& dir, const QString& bucket, const QString& version, const QString& key) {
    const QString bundle = dir.file(version + QStringLiteral("/Corvane.app"));
    // The bundle is kept in a folder named after its version and built only when it is not there
    // yet, so repeated calls for one version publish the same files.
    if (!QFileInfo::exists(bundle)) makeBundle(bundle, version);
    QStringList args{QStringLiteral("--bundle"),   bundle,
                     QStringLiteral("--bucket"),   bucket,
                     QStringLiteral("--base-url"), QStringLiteral("https://example.invalid/bucket")};
    if (!key.isEmpty()) args << QStringLiteral("--signing-key") << key;
    return args;
}

TEST_P(SigningCommandVerifiesFirst, AndWritesNothingWhenItDoesNot) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    QByteArray output;
    // Three keys: two for releases, in a and b, and one for timestamps, in t. Each row uses those
    // it needs, and their folders lie beside the bucket, because keygen refuses to write inside
    // it.
    ASSERT_EQ(run(kTool, {QStringLiteral("keygen"), QStringLiteral("--out"), dir.file(QStringLiteral("a"))}), 0);
    ASSERT_EQ(run(kTool, {QStringLiteral("keygen"), QStringLiteral("--out"), dir.file(QStringLiteral("b"))}), 0);
    ASSERT_EQ(run(kTool, {QStringLiteral("keygen"), QStringLiteral("--timestamp"), QStringLiteral("--out"),
                          dir.file(QStringLiteral("t"))}),
              0);
    // The row first brings the bucket into its state, running the tool itself where needed, and
    // returns the one command that must be refused. That command is not run until the snapshot has
    // been taken.
    const QStringList command = GetParam().arrange(dir.file(QStringLiteral("a/release-signing.key")),
                                                   dir.file(QStringLiteral("b/release-signing.key")),
                                                   dir.file(QStringLiteral("t/timestamp-signing.key")), bucket, dir);
    const QMap<QString, QByteArray> before = treeSnapshot(bucket);
    // Exit status 3 and the word refused show that the tool decided against the command, as
    // opposed to failing on bad usage, which is status 2.
    EXPECT_EQ(run(kTool, command, &output), 3) << output.toStdString();
    EXPECT_TRUE(output.contains("vantle-publish: refused: ")) << output.toStdString();
    EXPECT_TRUE(output.contains(GetParam().mentions)) << output.toStdString();
    EXPECT_EQ(treeSnapshot(bucket), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SigningCommandVerifiesFirst,
    ::testing::Values(
        // The staged release's archive swapped: the next widening would sign the swap.
        Laundering{
            "RolloutOfAnEditedRelease",
            [](const QString& key, const QString&, const QString&, const QString& bucket, const ScratchDir& dir) {
                // EXPECT is used because an ASSERT returns without a value and cannot stand in a
                // lambda that returns a list. The release 2.0.0 comes first so that the staged
                // 3.0.0 has a previous release.
                EXPECT_EQ(run(kTool, publishArgs(dir, bucket, QStringLiteral("2.0.0"), key)), 0);
                EXPECT_EQ(run(kTool, publishArgs(dir, bucket, QStringLiteral("3.0.0"), key)
                                         << QStringLiteral("--rollout") << QStringLiteral("20")),
                          0);
                // The signatures in the manifest were made for the true size, so the value 1
                // contradicts them. Widening the share from 20 to 50 means signing the entry
                // again, and the key must not confirm the altered size.
                editManifest(bucket, [](Json& m) { m["platforms"]["macos"]["size"] = 1; });
                return QStringList{
                    QStringLiteral("rollout"), QStringLiteral("--bucket"),      bucket, QStringLiteral("--percent"),
                    QStringLiteral("50"),      QStringLiteral("--signing-key"), key};
            },
            "signatureV2 of "},
        // An unsigned release put in place before a staged publish: it would be signed as
        // the previous release every machine outside the share is sent to.
        Laundering{
            "StagedPublishOverAnUnsignedRelease",
            [](const QString& key, const QString&, const QString&, const QString& bucket, const ScratchDir& dir) {
                // Published with an empty key, so the live release has no signature to check when
                // the signed 3.0.0 is staged on top of it.
                EXPECT_EQ(run(kTool, publishArgs(dir, bucket, QStringLiteral("2.0.1"), QString())), 0);
                return publishArgs(dir, bucket, QStringLiteral("3.0.0"), key)
                       << QStringLiteral("--rollout") << QStringLiteral("20");
            },
            "signatureV2 of "},
        // The published version raised before a rollback: the allowance would be signed up
        // to it.
        Laundering{
            "DowngradeBoundFromAnEditedVersion",
            [](const QString& key, const QString&, const QString&, const QString& bucket, const ScratchDir& dir) {
                EXPECT_EQ(run(kTool, publishArgs(dir, bucket, QStringLiteral("5.0.0"), key)), 0);
                // The real release is 5.0.0 and its signatures stay in place. Going back to 1.5.0
                // with the flag would otherwise take the edited 999.0.0 as the version being left.
                editManifest(bucket, [](Json& m) { m["latestVersion"] = "999.0.0"; });
                return publishArgs(dir, bucket, QStringLiteral("1.5.0"), key) << QStringLiteral("--allow-downgrade");
            },
            "signatureV2 of "},
        Laundering{
            "AnotherReleaseKeyOverALiveSignedRelease",
            [](const QString& key, const QString& other, const QString&, const QString& bucket, const ScratchDir& dir) {
                // The live release is signed with the first key, and the second one is just as
                // valid for releases but has not been told to accept the first. The message names
                // the option that does so.
                EXPECT_EQ(run(kTool, publishArgs(dir, bucket, QStringLiteral("2.0.0"), key)), 0);
                return publishArgs(dir, bucket, QStringLiteral("3.0.0"), other);
            },
            "--trust-key"},
        Laundering{"TheTimestampKeyForARelease",
                   [](const QString&, const QString&, const QString& stampKey, const QString& bucket,
                      const ScratchDir& dir) { return publishArgs(dir, bucket, QStringLiteral("2.0.0"), stampKey); },
                   "is a timestamp key"},
        Laundering{
            "TheReleaseKeyForTimestamps",
            [](const QString& key, const QString&, const QString&, const QString& bucket, const ScratchDir& dir) {
                // A properly signed release has to be there, so that the refusal is about the kind
                // of key and not about a bucket with nothing to stamp.
                EXPECT_EQ(run(kTool, publishArgs(dir, bucket, QStringLiteral("2.0.0"), key)), 0);
                return QStringList{QStringLiteral("timestamp"), QStringLiteral("--bucket"), bucket,
                                   QStringLiteral("--key"), key};
            },
            "is a release key"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rotation: the new key's publish over the old key's live release, told to trust it.
TEST(PublisherCli, ARotationTrustsTheOldKeyWhenTold) {
    ScratchDir dir;
    const QString bucket = dir.file(QStringLiteral("bucket"));
    QDir().mkpath(bucket);
    QByteArray output;
    ASSERT_EQ(run(kTool, {QStringLiteral("keygen"), QStringLiteral("--out"), dir.file(QStringLiteral("a"))}, &output),
              0);
    // Kept from keygen's output because --trust-key takes the public half of the old key; the new
    // publish never gets the old private key.
    const QString oldPublic = printedPublicKey(output);
    ASSERT_EQ(run(kTool, {QStringLiteral("keygen"), QStringLiteral("--out"), dir.file(QStringLiteral("b"))}), 0);
    ASSERT_EQ(run(kTool,
                  publishArgs(dir, bucket, QStringLiteral("2.0.0"), dir.file(QStringLiteral("a/release-signing.key")))),
              0);
    // The counterpart of the case with another release key, with two differences: the old public
    // key is passed as trusted, and the release is staged at 10. Staging keeps 2.0.0 in use as the
    // previous release, so the new key has to accept what the old one signed.
    EXPECT_EQ(
        run(kTool,
            publishArgs(dir, bucket, QStringLiteral("3.0.0"), dir.file(QStringLiteral("b/release-signing.key")))
                << QStringLiteral("--trust-key") << oldPublic << QStringLiteral("--rollout") << QStringLiteral("10"),
            &output),
        0)
        << output.toStdString();
}

}  // namespace
