// runInstall in this process (see support/install_fixture.h): the fresh and already-current
// roads, their failures, signed releases, and what each leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "pipeline/installer.h"
#include "pipeline/progress_text.h"
#include "place/install_lock.h"
#include "publish/signing_key.h"
#include "release/bundle.h"
#include "release/release_signature.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/runtime_paths.h"
#include "support/async.h"
#include "support/install_fixture.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// The release on offer is the pair archive and digest. respond() reads both at each request, so a
// test changes what the run is told by changing them before install(). They have to change
// together: a new archive under an old digest ends in digestMismatch, which is what one test below
// does on purpose.
class Pipeline : public InstallFixture {
protected:
    // The unpacked bundle stays in src/ next to the zip, so a test can add to it or edit it and
    // zip it again. No app is installed here, so a test that needs an old one calls preinstall().
    void SetUp() override {
        makeBundle(work.file(QStringLiteral("src/Corvane.app")), QStringLiteral("2.0.0"), QStringLiteral("Corvane"));
        makeZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("src")), {QStringLiteral("Corvane.app")});
        archive = readFile(work.file(QStringLiteral("a.zip")));
        digest = sha256Hex(archive);
    }

    // Gives the bundle a resource of incompressible bytes, so the archive is about that large.
    void growArchive(int megabytes, quint32 seed = 12345) {
        // The shift turns megabytes into bytes: 4 << 20 is 4,194,304. Noise is used because
        // repeating bytes would shrink in the zip, leaving a body too short to cut or close
        // halfway.
        writeFile(work.file(QStringLiteral("src/Corvane.app/Contents/Resources/data.bin")),
                  noise(megabytes << 20, seed));
        // The zip from SetUp() goes first, so the new one is built at a free path and holds just
        // the grown bundle.
        QFile::remove(work.file(QStringLiteral("a.zip")));
        makeZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("src")), {QStringLiteral("Corvane.app")});
        archive = readFile(work.file(QStringLiteral("a.zip")));
        // Taken again from the new bytes, since the manifest would otherwise vouch for the archive
        // that SetUp() made.
        digest = sha256Hex(archive);
    }

    // The manifest as the server gives it.
    virtual QByteArray manifestBody() const {
        // Built at each request from the current members. It is virtual so that a fixture with a
        // release key can give a signed manifest while respond() stays the same.
        const QString url = server.url(QStringLiteral("/bucket/a.zip"));
        // An empty digest drops the whole member rather than sending an empty string, which is how
        // the tests get a manifest without sha256. The text begins with its own comma, as
        // extraAsset does, so either may be absent and the JSON still parses.
        const QString sha256 = digest.isEmpty() ? QString() : QStringLiteral(R"(,"sha256":"%1")").arg(digest);
        // One arg() call with three values fills the places in a single pass, so a percent sign
        // inside the URL cannot be taken for a later place. With a digest and extraAsset set to
        // ,"size":1000 the asset reads url, sha256, size.
        return QStringLiteral(R"({"id":"corvane","name":"Corvane","latestVersion":"2.0.0",)"
                              R"("platforms":{"macos":{"url":"%1"%2%3}}})")
            .arg(url, sha256, extraAsset)
            .toUtf8();
    }

    // The manifest names the archive on the same server, which answers ranges as nginx does.
    FaultResponse respond(const FaultRequest& request) override {
        // Matching by prefix also accepts a target with something after the manifest's name, such
        // as a query. The archive's target below has to match exactly.
        if (request.target.startsWith("/bucket/corvane/manifest.macos.json")) return FaultResponse{200, manifestBody()};
        if (request.target == "/bucket/a.zip") {
            // The validator changes only when the bytes do. A resumed request, or a second run on
            // the same archive, therefore meets the same etag and may go on from its partial file,
            // while a replaced archive gets a new one. It is made of the first eight characters of
            // the digest in quotes.
            if (origin.body != archive) origin.etag = "\"" + digest.left(8).toLatin1() + '"';
            origin.body = archive;
            return origin.answer(request);
        }
        // Any other path fails, so a run that asks for something unexpected does not get a usable
        // answer.
        return FaultResponse{404, "no"};
    }

    // Every announced stage, in order.
    void observe(const InstallProgress& event) override {
        // A stage can be announced many times, for instance for download progress, so repeats in a
        // row are folded: downloading, downloading, extracting becomes downloading, extracting. A
        // stage that came back later would be listed again.
        if (stages.empty() || stages.back() != event.stage) stages.push_back(event.stage);
    }

    // The name is the bundle's folder, extension included, while the program inside is called
    // Corvane in each case. No record is written, so the pipeline has to find such a bundle by its
    // place unless the test also calls writeRecord().
    void preinstall(const QString& name, const QString& version) {
        makeBundle(root + QLatin1Char('/') + name, version, QStringLiteral("Corvane"));
    }
    // Only the path carries meaning. The version "x" is no bundle's version, so the tests that
    // keep or replace a recorded bundle show that the decision rests on the bundle itself.
    void writeRecord(const QString& path) {
        writeFile(recordPathUnder(home.path()),
                  QStringLiteral(R"({"path":"%1","version":"x","updatedAt":"y"})").arg(path).toUtf8());
    }
    // Names come sorted, so a test may compare the whole list. A missing cache folder gives an
    // empty list just as an empty folder does, and names that start with a dot are not listed.
    QStringList cacheEntries() const {
        return QDir(home.file(QStringLiteral(".vantle-store/cache")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
    // The qualified call is needed because this member hides the free function of the same name.
    // For a bundle that is not there the tests expect "none".
    QString versionOf(const QString& name) const { return test::versionOf(root + QLatin1Char('/') + name); }
    int archiveRequests() const { return requestsFor("/bucket/a.zip"); }

    // The exact bytes served as a.zip. Tests also measure the bytes served and received against
    // its size.
    QByteArray archive;
    // Sent as sha256 in the manifest. Tests clear it to leave the member out, or set a false one
    // to see it refused.
    QString digest;
    QString extraAsset;  // more members of the manifest's asset, each after a comma
    // Filled by observe() and compared with the road a test expects.
    std::vector<InstallStage> stages;
};

using S = InstallStage;

// A fraction is written with the fewest digits that read back as the same double, and a whole one
// keeps its ".0". A value above 1 is not clamped. Sizes change unit at 1024: 1023 stays in bytes,
// 1024 is 1.0KB, and 3,500,000 / 1,048,576 is about 3.34, shown as 3.3MB.
TEST(ProgressText, FractionsReadBackExactlyAndSizesHaveOneDigit) {
    EXPECT_EQ(formatFraction(1.0), QStringLiteral("1.0"));
    EXPECT_EQ(formatFraction(0.1), QStringLiteral("0.1"));
    EXPECT_EQ(formatFraction(1.0 / 3), QStringLiteral("0.3333333333333333"));
    EXPECT_EQ(formatFraction(2'097'152.0 / 3'500'000), QStringLiteral("0.5991862857142857"));
    EXPECT_EQ(formatFraction(1.5), QStringLiteral("1.5"));
    EXPECT_EQ(fmtBytes(1023), QStringLiteral("1023B"));
    EXPECT_EQ(fmtBytes(1024), QStringLiteral("1.0KB"));
    EXPECT_EQ(fmtBytes(3'500'000), QStringLiteral("3.3MB"));
}

// The archive must hold one bundle, a real folder: a bundle that is a link would install
// what it points to, and of two the first listed would win. Refused; the old one stays.
struct BundleShape {
    const char* name;
    QStringList entries;
    // Called after SetUp(), so src already holds a valid Corvane.app that the function can replace
    // or add to.
    std::function<void(const QString& src)> make;
    const char* failure;  // the message's start
};

class PipelineBundleShape : public Pipeline, public ::testing::WithParamInterface<BundleShape> {};

// Everything but the shape is in order: the archive is zipped again after make() and its digest is
// taken from the new bytes. A refusal can therefore only come from what the archive holds.
TEST_P(PipelineBundleShape, IsRefusedAndTheInstalledOneStays) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    GetParam().make(work.file(QStringLiteral("src")));
    QFile::remove(work.file(QStringLiteral("a.zip")));
    makeZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("src")), GetParam().entries);
    archive = readFile(work.file(QStringLiteral("a.zip")));
    digest = sha256Hex(archive);
    try {
        install();
        // ADD_FAILURE rather than FAIL, because FAIL would leave the test here and the checks on
        // the installed bundle below would not run.
        ADD_FAILURE() << "installed";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::bundleNotSingle) << failure.text().toStdString();
        EXPECT_TRUE(failure.message().startsWith(QString::fromUtf8(GetParam().failure)))
            << failure.text().toStdString();
    }
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
    // A version can be read through a link too, so the place itself is checked for being a real
    // folder.
    EXPECT_FALSE(QFileInfo(root + QStringLiteral("/Corvane.app")).isSymLink());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PipelineBundleShape,
    ::testing::Values(BundleShape{"LinkToAnotherBundle",
                                  {QStringLiteral("Corvane.app"), QStringLiteral("Evil.app")},
                                  [](const QString& src) {
                                      // SetUp() left a real folder under this name, and symlink()
                                      // fails when the name is taken. The link's target is
                                      // relative and travels in the same archive, so it would
                                      // resolve after unpacking, and the refusal cannot be put
                                      // down to a dangling link.
                                      QDir(src + QStringLiteral("/Corvane.app")).removeRecursively();
                                      makeBundle(src + QStringLiteral("/Evil.app"), QStringLiteral("2.0.0"),
                                                 QStringLiteral("Corvane"));
                                      ::symlink("Evil.app", QFile::encodeName(src + QStringLiteral("/Corvane.app")));
                                  },
                                  "아카이브 속 앱 번들이 폴더가 아닌 링크임: "},
                      BundleShape{"TwoBundles",
                                  {QStringLiteral("Corvane.app"), QStringLiteral("Other.app")},
                                  [](const QString& src) {
                                      // The second bundle has the same version and program as the
                                      // first, so nothing but the number of bundles is out of
                                      // order.
                                      makeBundle(src + QStringLiteral("/Other.app"), QStringLiteral("2.0.0"),
                                                 QStringLiteral("Corvane"));
                                  },
                                  "아카이브에 앱 번들이 둘 이상 있음: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pipeline, FreshInstall) {
    LogTail log;
    const InstallResult result = install();
    EXPECT_EQ(result.appPath, root + QStringLiteral("/Corvane.app"));
    EXPECT_EQ(result.road, InstallRoad::fresh);
    EXPECT_EQ(result.report.road, InstallRoad::fresh);
    EXPECT_EQ(result.report.take, ReleaseChoice::Take::current);
    // Equality, not a lower bound: the manifest's own bytes are not counted, and no archive byte
    // was fetched twice.
    EXPECT_EQ(result.report.bytesFetched, archive.size());
    // As many phases as there are stages in the list further down.
    EXPECT_EQ(result.report.phases.size(), 6u);
    // Logged once, as one line.
    EXPECT_EQ(log.entries().filter(QStringLiteral("[report] ")).size(), 1);
    // Every staged file and folder, the placement's steps and the record were flushed.
    EXPECT_GT(result.report.flushes, 8);
    // Flush count and time differ from run to run, so they are filled in from the report itself.
    // The expected text stops right after the first phase's name because the durations that follow
    // cannot be predicted.
    EXPECT_TRUE(log.has(QStringLiteral("[report] road=fresh take=current reason=0 fallback=0 repair=notChecked "
                                       "failure=- stage=- fetched=%1 byRange=0 reused=0 patched=0 flushes=%2:%3ms "
                                       "phases=fetchingManifest:")
                            .arg(archive.size())
                            .arg(result.report.flushes)
                            .arg(result.report.flushTime.count())));
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.0"));
    // The full order of a first install. waitingForAppToQuit is absent because no app is running.
    EXPECT_EQ(stages, (std::vector<S>{S::fetchingManifest, S::downloading, S::extracting, S::syncingUpdater,
                                      S::installing, S::done}));
    EXPECT_TRUE(readFile(recordPathUnder(home.path())).contains("Corvane.app"));
    // A finished install leaves no archive behind, although its digest would have allowed a
    // partial one to be kept.
    EXPECT_TRUE(cacheEntries().isEmpty());
}

// The updater is synced on this road too; only download, unpacking and placement drop out. The
// request count shows that the version comparison needed nothing but the manifest.
TEST_F(Pipeline, AlreadyCurrentDownloadsNothing) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("2.0.0"));
    const InstallResult result = install();
    EXPECT_EQ(result.appPath, root + QStringLiteral("/Corvane.app"));
    EXPECT_EQ(result.road, InstallRoad::alreadyCurrent);
    EXPECT_EQ(stages, (std::vector<S>{S::fetchingManifest, S::syncingUpdater, S::done}));
    EXPECT_EQ(archiveRequests(), 0);
}

// A current bundle whose program is gone would fail to launch on every run: it is
// installed afresh instead.
TEST_F(Pipeline, ACurrentBundleWithoutItsProgramIsReinstalled) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("2.0.0"));
    const QString program = root + QStringLiteral("/Corvane.app/Contents/MacOS/Corvane");
    // Asserted, because with the program still there the bundle would simply be current and the
    // test would check nothing. By its version alone, 2.0.0 against 2.0.0, it still looks current.
    ASSERT_TRUE(QFile::remove(program));
    LogTail log;
    EXPECT_EQ(install().road, InstallRoad::fresh);
    EXPECT_TRUE(QFileInfo(program).isFile());
    EXPECT_TRUE(log.entries().contains(QStringLiteral("[damaged] 실행 파일이 없는 번들 — 다시 설치함 → ") + root +
                                       QStringLiteral("/Corvane.app")));
}

// A run killed between the backup's rename and the move left only the backup: the next
// run puts the recorded bundle back even when the manifest cannot be fetched.
TEST_F(Pipeline, AnInterruptedUpdateIsUndoneWithoutTheNetwork) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    // The record is what tells the next run which bundle the leftover backup belongs to.
    writeRecord(root + QStringLiteral("/Corvane.app"));
    // Puts the disk in the state of such a killed run: the bundle's place is empty and its only
    // copy carries the backup suffix with a number.
    ASSERT_TRUE(
        QDir().rename(root + QStringLiteral("/Corvane.app"), root + QStringLiteral("/Corvane.app_bak_1700000000000")));
    // Replaces respond() for all paths, so even the manifest fails. The run still ends in
    // HttpFailure, which means the bundle was put back before the manifest was needed.
    server.setHandler([](const FaultRequest&) { return FaultResponse{503, "down"}; });
    EXPECT_THROW(install(), HttpFailure);
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
    // One entry shows that the backup was moved back rather than copied, with no second bundle
    // left beside it.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Corvane.app")});
}

// The record decides where the app lives. Its bundle is already 2.0.0, so it is kept under its own
// name and no second app appears under the manifest's name.
TEST_F(Pipeline, CurrentBundleRecordedElsewhereIsKept) {
    preinstall(QStringLiteral("Legacy.app"), QStringLiteral("2.0.0"));
    writeRecord(root + QStringLiteral("/Legacy.app"));
    EXPECT_EQ(install().appPath, root + QStringLiteral("/Legacy.app"));
    EXPECT_EQ(archiveRequests(), 0);
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Corvane.app")));
}

// The new bundle takes the manifest's name, not the recorded one. The exact listing shows that the
// old Legacy.app is gone, so the user does not end up with two apps.
TEST_F(Pipeline, OlderBundleRecordedElsewhereIsReplaced) {
    preinstall(QStringLiteral("Legacy.app"), QStringLiteral("1.0.0"));
    writeRecord(root + QStringLiteral("/Legacy.app"));
    EXPECT_EQ(install().appPath, root + QStringLiteral("/Corvane.app"));
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Corvane.app")});
}

// The installed app, running, ignores the request to quit (its user may be saving): it is
// never stopped by force.
class RunningApp {
public:
    // Returns once the process is known to ignore the request to quit. Callers check alive() where
    // it matters, since a start that fails is not reported here.
    explicit RunningApp(const QString& bundle) {
        const QString program = bundle + QStringLiteral("/Contents/MacOS/Stubborn");
        // A shell copied into the bundle makes the running program's path lie inside the bundle,
        // as a real app's does. Starting /bin/bash directly would not.
        QFile::copy(QStringLiteral("/bin/bash"), program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
        // Lies beside the bundle, in the install root. It has to be gone before install() runs,
        // because tests compare the root's listing exactly.
        const QString ready = bundle + QStringLiteral("/../ready");
        // The marker file is created after the trap is set, so its existence proves that TERM is
        // already ignored. Without that order a request to quit could arrive first and end the
        // process. The loop of short sleeps keeps the shell itself running as the bundle's
        // program.
        process.start(program, {QStringLiteral("-c"),
                                QStringLiteral("trap '' TERM; : > '%1'; while :; do sleep 0.05; done").arg(ready)});
        process.waitForStarted(5000);
        // At most 200 waits of 25 ms, so about five seconds, after which the constructor goes on
        // regardless.
        for (int i = 0; i < 200 && !QFileInfo::exists(ready); ++i) QThread::msleep(25);
        QFile::remove(ready);
    }
    ~RunningApp() {
        // kill() sends a signal that no trap can ignore, where terminate() would be ignored.
        // Waiting afterwards makes sure the process has ended before its QProcess is destroyed and
        // the bundle's folder is cleaned up.
        process.kill();
        process.waitForFinished(5000);
    }
    bool alive() const { return process.state() == QProcess::Running; }
    QProcess process;
};

// The run says what it waits for, and goes on once the user has quit the app.
TEST_F(Pipeline, WaitsForTheRunningAppAndGoesOnOnceItEnds) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    RunningApp app(root + QStringLiteral("/Corvane.app"));
    ASSERT_TRUE(app.alive());
    LogTail log;
    bool aliveWhileWaiting = false;
    const InstallResult result = install([&](const InstallProgress& event) {
        if (event.stage != S::waitingForAppToQuit) return;
        EXPECT_EQ(progressMessage(event), QStringLiteral("Corvane 을 종료하면 설치를 계속함"));
        // The callback has to return so that the run can start waiting, hence the timer. It fires
        // from the event loop, which the waiting run therefore has to keep turning. The captured
        // variables outlive it because install() blocks until the app has gone.
        QTimer::singleShot(500, [&] {
            // Read half a second into the wait and just before the kill, so it tells whether the
            // run itself had ended the app.
            aliveWhileWaiting = app.alive();
            app.process.kill();  // the user quits it
        });
    });
    EXPECT_TRUE(aliveWhileWaiting) << "never stopped by force";
    EXPECT_EQ(result.road, InstallRoad::fresh);
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.0"));
    EXPECT_TRUE(std::find(stages.begin(), stages.end(), S::waitingForAppToQuit) != stages.end());
    EXPECT_TRUE(
        log.has(QStringLiteral("[install] InstallStage.waitingForAppToQuit Corvane 을 종료하면 설치를 계속함")));
}

// A close while the app is waited for ends the run with the installation as it was.
TEST_F(Pipeline, AClosedWindowWhileTheAppRunsChangesNothing) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    RunningApp app(root + QStringLiteral("/Corvane.app"));
    EXPECT_THROW(install([&](const InstallProgress& event) {
                     // The fixture's own cancellation, which install() observes when no other is
                     // passed. It is requested from inside the announcement, so the run has to
                     // notice it while waiting.
                     if (event.stage == S::waitingForAppToQuit) cancellation.request();
                 }),
                 CancelledFailure);
    EXPECT_TRUE(app.alive());
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
    // The wait comes before anything is moved: no backup and no staged bundle stand beside the old
    // one.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Corvane.app")});
}

TEST_F(Pipeline, FailureLeavesTheOldBundleAndNoTemporaries) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    // Sixty-four hex digits, so it has the form of a SHA-256 digest and is accepted as one. The
    // difference shows only when the received bytes have been hashed.
    digest = QString(64, QLatin1Char('0'));
    try {
        install();
        FAIL() << "installed an archive whose digest differs";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::digestMismatch);
    }
    // The fixture's report is read here because install() threw and returned no result. It names
    // no road, since none was completed. The failed stage is downloading, so the digest is checked
    // before unpacking begins.
    EXPECT_EQ(report.road, std::nullopt);
    EXPECT_EQ(report.failure, FailureCode::digestMismatch);
    EXPECT_EQ(report.failedStage, InstallStage::downloading);
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
    // Unlike a run closed midway, a mismatch keeps nothing: resuming from bytes already known to
    // be wrong could not help.
    EXPECT_TRUE(cacheEntries().isEmpty());
}

// Without a digest in the manifest only the entries' own checksums vouch for their
// bytes: an entry changed on the way is refused, and the old bundle stays.
TEST_F(Pipeline, WithoutADigestEntryChecksumsStillGuardTheArchive) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    // The marker's bytes are the ones the helper below looks for, so they should occur in no other
    // entry.
    writeFile(work.file(QStringLiteral("src/Corvane.app/Contents/Resources/data")), "MARKER-0123456789");
    archive = makeZipWithAChangedEntry(work.file(QStringLiteral("stored.zip")), work.file(QStringLiteral("src")),
                                       {QStringLiteral("Corvane.app")}, "MARKER-0123456789");
    // SetUp()'s digest belongs to another archive. Left in place it would end the run as
    // digestMismatch, before the entry checksums were reached.
    digest.clear();
    EXPECT_THROW(install(), ArchiveFailure);
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
    EXPECT_TRUE(cacheEntries().isEmpty());
}

TEST_F(Pipeline, PlainHttpArchiveWithoutDigestIsRefusedBeforeTheDownload) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    // Nothing has to listen at the archive's address, because the refusal comes before a
    // connection is tried. The missing downloading stage below confirms it.
    server.setHandler([](const FaultRequest&) {
        return FaultResponse{200, R"({"id":"corvane","name":"Corvane","latestVersion":"2.0.0",)"
                                  R"("platforms":{"macos":{"url":"http://127.0.0.1:9/a.zip"}}})"};
    });
    try {
        install();
        FAIL() << "installed an unverified archive over plain http";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.message(),
                  QStringLiteral("sha256 없는 http 아카이브는 받지 않음 (http://127.0.0.1:9/a.zip)"));
        EXPECT_EQ(failure.code(), FailureCode::insecureArchiveUrl);
    }
    EXPECT_EQ(std::find(stages.begin(), stages.end(), S::downloading), stages.end());
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
}

// --- real networks: a cut connection, a run closed mid-download, a full disk ---

TEST_F(Pipeline, CutConnectionIsResumedAndTheStatusSaysSo) {
    growArchive(4);
    // One cut at half the body. The retry is shown as attempt 2 of 5, and the last 5 % in the
    // bound below is room for bytes sent but lost at the cut. Starting over would have served
    // about 150 % of the archive instead of 100 %.
    origin.cuts = 1;
    origin.cutAfter = archive.size() / 2;
    QStringList statuses;
    install([&](const InstallProgress& event) { statuses << progressMessage(event); });
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.0"));
    EXPECT_TRUE(statuses.contains(QStringLiteral("연결이 끊겨 다시 시도하는 중... (2/5)")))
        << statuses.join(u'\n').toStdString();
    EXPECT_LE(origin.served, archive.size() * 105 / 100);
    EXPECT_TRUE(cacheEntries().isEmpty());
}

// The window closed at 80 %: the partial archive stays, under the release's digest, and
// the next run is served only the rest.
TEST_F(Pipeline, ClosedDuringTheDownloadResumesNextRun) {
    if (digest.isEmpty()) GTEST_SKIP();
    growArchive(10);
    // An object of its own, because a requested cancellation stays requested. The second install()
    // observes the fixture's cancellation, which is still untouched.
    Cancellation closeAt80;
    EXPECT_THROW(install(
                     [&](const InstallProgress& event) {
                         // The total is optional and tested first. The comparison is received /
                         // total >= 4/5 without fractions: with a total of 10,000,000 it holds
                         // from 8,000,000 on.
                         if (event.download && event.download->total &&
                             event.download->received * 5 >= *event.download->total * 4)
                             closeAt80.request();
                     },
                     &closeAt80),
                 CancelledFailure);
    // Read after growArchive(), which changed the digest. The file's name ties the partial bytes
    // to one release, so the next run can tell whether they are of use.
    const QString partial = QStringLiteral("corvane-%1.partial.zip").arg(digest);
    // The second file keeps the server's validator for the partial one. Both are needed to ask for
    // the rest and to know that it still belongs to the same body.
    EXPECT_EQ(cacheEntries(), (QStringList{partial, partial + QStringLiteral(".validator")}));
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("none"));

    // Measured now, because the successful run below removes the file.
    const qint64 kept = QFileInfo(home.file(QStringLiteral(".vantle-store/cache/") + partial)).size();
    // Reset so that only the second run is counted. About 20 % is left to fetch, and the bound of
    // 30 % leaves room for bytes that were received but not yet on disk when the run was closed.
    origin.served = 0;
    install();
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.0"));
    EXPECT_LE(origin.served, archive.size() * 30 / 100);
    EXPECT_TRUE(cacheEntries().isEmpty());
    std::printf("[ figures ] closed with %.2f of the archive on disk; the next run was served %.2f of it\n",
                double(kept) / double(archive.size()), double(origin.served) / double(archive.size()));
}

// Another release's partial archive is of no use: it goes, and the new one is fetched whole.
TEST_F(Pipeline, PartialOfAnotherReleaseIsRemoved) {
    growArchive(2);
    // A well-formed digest of 64 characters that is not this release's, so the file looks like a
    // partial archive really kept by an earlier run.
    const QString stale =
        home.file(QStringLiteral(".vantle-store/cache/corvane-%1.partial.zip").arg(QString(64, u'e')));
    writeFile(stale, "old");
    writeFile(stale + QStringLiteral(".validator"), "etag\n\"old\"\n");
    install();
    // Exact equality: had the stale three bytes been taken as a start, a range would have been
    // requested and less would have been served.
    EXPECT_EQ(origin.served, archive.size());
    EXPECT_TRUE(cacheEntries().isEmpty());
}

TEST_F(Pipeline, WithoutADigestNothingIsKept) {
    growArchive(4);
    digest.clear();
    Cancellation closeMidway;
    EXPECT_THROW(install(
                     [&](const InstallProgress& event) {
                         // Waits for the first received bytes, so there is something that could be
                         // kept. Without a digest no later run could tell which release they
                         // belong to, and they are dropped.
                         if (event.download && event.download->received > 0) closeMidway.request();
                     },
                     &closeMidway),
                 CancelledFailure);
    EXPECT_TRUE(cacheEntries().isEmpty());
}

// The manifest's digest names the kept file only when it is one: a crafted "sha256" must
// not put a file outside the cache.
TEST_F(Pipeline, ADigestThatIsNoDigestNamesNoFile) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    // The first part of the crafted name has to exist as a folder, or the ".." steps after it
    // would not resolve and the test would pass for the wrong reason. From corvane-0 three steps
    // up lead through cache and .vantle-store to home.
    QDir().mkpath(home.file(QStringLiteral(".vantle-store/cache/corvane-0")));
    growArchive(3);
    digest = QStringLiteral("0/../../../escaped");  // from the cache: home/escaped.partial.zip
    Cancellation closeMidway;
    // The common base of the failures is expected, so the test holds whether the run ends by the
    // close or by refusing the digest. What matters is where files appear.
    EXPECT_THROW(install(
                     [&](const InstallProgress& event) {
                         if (event.download && event.download->received > 0) closeMidway.request();
                     },
                     &closeMidway),
                 Failure);
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("escaped.partial.zip"))));
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("escaped.partial.zip.validator"))));
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
}

struct SpaceCase {
    const char* name;
    // Goes into the manifest through extraAsset, so it begins with a comma. Empty means that the
    // manifest says nothing of the size.
    QString asset;          // what the manifest says of the archive's size
    qint64 declaredLength;  // what the server declares (-1: the truth)
    // Zero when the manifest alone shows that the release cannot fit, one when only the server's
    // answer does.
    int archiveRequests;
};

class PipelineSpace : public Pipeline, public ::testing::WithParamInterface<SpaceCase> {};

// A release that cannot fit fails before its bytes arrive, naming what it needs and what
// is free, and the old installation stays.
TEST_P(PipelineSpace, TooLittleSpaceFailsFirst) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    extraAsset = GetParam().asset;
    origin.cuts = 0;
    const qint64 declared = GetParam().declaredLength;
    if (declared >= 0)
        server.setHandler([this, declared](const FaultRequest& request) {
            FaultResponse response = respond(request);
            if (request.target == "/bucket/a.zip") response.declaredLength = declared;
            return response;
        });
    try {
        install();
        FAIL() << "installed a release that does not fit";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::diskSpace);
        // The amounts depend on the disk, so only their form is checked. G is the largest unit
        // accepted, so a huge need simply has more digits: 2^50 bytes would be 1048576.0GB.
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^디스크 공간 부족: [0-9.]+[KMG]?B 필요, [0-9.]+[KMG]?B 남음 \\(.+/cache\\)$"))
                        .match(failure.message())
                        .hasMatch())
            << failure.message().toStdString();
    }
    EXPECT_EQ(archiveRequests(), GetParam().archiveRequests);
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
    if (GetParam().archiveRequests == 0) {
        EXPECT_EQ(origin.served, 0) << "no archive byte requested";
    }
    EXPECT_TRUE(cacheEntries().isEmpty()) << "no archive byte written";
}

// 1125899906842624 is 2^50 bytes, more than a test machine has free. In the second case the
// archive's 1000 bytes would fit, so only the unpacked size can cause the failure. In the third
// the manifest is silent and the length in the answer has to.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PipelineSpace,
    ::testing::Values(SpaceCase{"SizeInTheManifest", QStringLiteral(R"(,"size":1125899906842624)"), -1, 0},
                      SpaceCase{"UnpackedSizeInTheManifest",
                                QStringLiteral(R"(,"size":1000,"unpackedSize":1125899906842624)"), -1, 0},
                      SpaceCase{"LengthTheServerDeclares", QString(), 1125899906842624, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The window closes while the run is at a stage: before placement the run stops and
// the old bundle stays; once placement has begun it is completed.
struct CancelCase {
    const char* name;
    // The stage whose announcement triggers the close.
    InstallStage at;
    // True when the run has to end in CancelledFailure with the old version in place, false when
    // it has to finish in spite of the close.
    bool stops;
};

class PipelineCancel : public Pipeline, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(PipelineCancel, StopsOnlyBeforePlacement) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    const auto cancelAt = [this](const InstallProgress& event) {
        // Requested while the stage is being announced, so the run meets it at its next check
        // after that point.
        if (event.stage == GetParam().at) cancellation.request();
    };
    if (GetParam().stops) {
        EXPECT_THROW(install(cancelAt), CancelledFailure);
        EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
    } else {
        install(cancelAt);
        EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.0"));
    }
    // Holds on both roads: neither a stopped run nor a completed one leaves a backup or a second
    // bundle in the root.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Corvane.app")});
    EXPECT_TRUE(cacheEntries().isEmpty());
}

// Installing is the one stage here that ignores the close. Stopping there could leave the old
// bundle moved away and the new one not yet in place. The wait for a running app has its own test
// above.
INSTANTIATE_TEST_SUITE_P(Stages, PipelineCancel,
                         ::testing::Values(CancelCase{"FetchingManifest", S::fetchingManifest, true},
                                           CancelCase{"Downloading", S::downloading, true},
                                           CancelCase{"Extracting", S::extracting, true},
                                           CancelCase{"SyncingUpdater", S::syncingUpdater, true},
                                           CancelCase{"Installing", S::installing, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A manifest's name becomes a path: in every build it must stay one component.
TEST_F(Pipeline, ANameThatIsAPathIsRefused) {
    // A real bundle of the offered version lies outside the install root. If the name were
    // followed as a path, such a bundle could pass for an installation that is already current.
    QDir().mkpath(disk.file(QStringLiteral("planted")));
    makeBundle(disk.file(QStringLiteral("planted/Evil.app")), QStringLiteral("2.0.0"));
    server.setHandler([this](const FaultRequest& request) {
        if (!request.target.startsWith("/bucket/corvane/manifest")) return respond(request);
        // The quotes and the capital letter limit the replacement to the name; the id "corvane"
        // stays as it was.
        return FaultResponse{200, manifestBody().replace("\"Corvane\"", "\"../../planted/Evil\"")};
    });
    try {
        install();
        FAIL() << "took a path for a name";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::nameNotPlain);
        EXPECT_EQ(failure.message(), QStringLiteral("manifest 의 name 이 올바른 이름이 아님: \"../../planted/Evil\""));
    }
    EXPECT_EQ(archiveRequests(), 0);
    // A record would carry the path over to later runs, so none may be written either.
    EXPECT_FALSE(QFileInfo::exists(recordPathUnder(home.path())));
}

// Remakes the archive around a bundle that says another version than the manifest.
void rezipWithVersion(const ScratchDir& work, const QString& version, QByteArray& archive, QString& digest) {
    makeBundle(work.file(QStringLiteral("src/Corvane.app")), version, QStringLiteral("Corvane"));
    QFile::remove(work.file(QStringLiteral("a.zip")));
    makeZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("src")), {QStringLiteral("Corvane.app")});
    archive = readFile(work.file(QStringLiteral("a.zip")));
    digest = sha256Hex(archive);
}

// A keyless build installs what the manifest's digest vouches for, and says the versions
// differ: the next run will download it again.
TEST_F(Pipeline, KeylessBuildInstallsABundleOfAnotherVersionAndSaysSo) {
    rezipWithVersion(work, QStringLiteral("2.0.1"), archive, digest);
    LogTail log;
    install();
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.1"));
    EXPECT_TRUE(
        log.entries().contains(QStringLiteral("[version] 아카이브 속 앱 버전 2.0.1 이 manifest 의 2.0.0 과 다름 — "
                                              "설치는 계속함")));
}

// Who signed the new bundle, as the platform tells it (here the scripted signer): what
// the build's team or the installed app's signer allows is placed, the rest refused first.
struct SignerCase {
    // Each row pairs a policy, from the build's team or the installed signer, with what the new
    // bundle shows.
    const char* name;
    const char* team;       // the build's team; empty: none
    const char* installed;  // the installed bundle's signer; nullptr: unsigned
    const char* staged;     // the new bundle's signer; nullptr: unsigned
    bool damaged;           // the new bundle's seal is broken
    FailureCode failure;    // unspecified: placed
};

class PipelineSigner : public Pipeline, public ::testing::WithParamInterface<SignerCase> {
protected:
    void SetUp() override {
        Pipeline::SetUp();
        // Chooses the scripted signer, which goes by the files that sign() writes, so the test
        // needs no real certificates. The variable belongs to the whole process, which is why
        // TearDown() removes it again for the tests that follow.
        qputenv("VANTLE_TEST_CODE_SIGNER", "scripted");
    }
    void TearDown() override { qunsetenv("VANTLE_TEST_CODE_SIGNER"); }
    // A null signer writes no file, which stands for an unsigned bundle. For a broken seal the
    // presence of the file is enough; its content is empty.
    static void sign(const QString& bundle, const char* signer, bool damaged) {
        if (signer) writeFile(bundle + QStringLiteral("/Contents/_CodeSignature/signer"), signer);
        if (damaged) writeFile(bundle + QStringLiteral("/Contents/_CodeSignature/broken"), "");
    }
};

TEST_P(PipelineSigner, OnlyATrustedSignerIsPlaced) {
    const SignerCase& given = GetParam();
    target.signerTeamId = QString::fromLatin1(given.team);
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    sign(root + QStringLiteral("/Corvane.app"), given.installed, false);
    // Has to come before the zip is made, because the signature files travel inside the archive.
    // The zip from SetUp() was made without them and is replaced.
    sign(work.file(QStringLiteral("src/Corvane.app")), given.staged, given.damaged);
    QFile::remove(work.file(QStringLiteral("a.zip")));
    makeZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("src")), {QStringLiteral("Corvane.app")});
    archive = readFile(work.file(QStringLiteral("a.zip")));
    digest = sha256Hex(archive);
    if (given.failure == FailureCode::unspecified) {
        install();
        EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.0"));
        return;
    }
    try {
        install();
        ADD_FAILURE() << "placed";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), given.failure) << failure.text().toStdString();
    }
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("1.0.0"));
    // Staged bundles may hide behind a leading dot, which plain listings skip, so hidden entries
    // are asked for explicitly. Only those with the app's name count; other dot files in the root
    // are no leftovers of a placement.
    EXPECT_TRUE(QDir(root)
                    .entryList({QStringLiteral(".*")}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .filter(QStringLiteral("Corvane"))
                    .isEmpty());
}

// Lets the table below say what happens instead of naming a failure code that means none.
constexpr FailureCode placed = FailureCode::unspecified;
// With a team set, only that team's signature is placed, whatever is installed. Without one, an
// installed team signature has to be matched by the new bundle, while an ad hoc or missing one
// asks for nothing. A broken seal is refused in either case, even where an unsigned bundle would
// be placed.
INSTANTIATE_TEST_SUITE_P(
    Signers, PipelineSigner,
    ::testing::Values(
        SignerCase{"TeamSigned", "TEAM123456", nullptr, "TEAM123456", false, placed},
        SignerCase{"TeamUnsigned", "TEAM123456", "TEAM123456", nullptr, false, FailureCode::signerNotTrusted},
        SignerCase{"TeamAdHoc", "TEAM123456", nullptr, "adhoc", false, FailureCode::signerNotTrusted},
        SignerCase{"TeamOther", "TEAM123456", nullptr, "OTHER00000", false, FailureCode::signerNotTrusted},
        SignerCase{"TeamDamaged", "TEAM123456", nullptr, "TEAM123456", true, FailureCode::codeSignatureBroken},
        SignerCase{"InstalledSignerFollowed", "", "TEAM123456", "TEAM123456", false, placed},
        SignerCase{"InstalledSignedNewUnsigned", "", "TEAM123456", nullptr, false, FailureCode::signerNotTrusted},
        SignerCase{"InstalledSignedNewOther", "", "TEAM123456", "OTHER00000", false, FailureCode::signerNotTrusted},
        SignerCase{"InstalledAdHocNewUnsigned", "", "adhoc", nullptr, false, placed},
        SignerCase{"NothingSignedNewDamaged", "", nullptr, "OTHER00000", true, FailureCode::codeSignatureBroken},
        SignerCase{"NothingSigned", "", nullptr, nullptr, false, placed}),
    [](const auto& info) { return std::string(info.param.name); });

// The pipeline of a build with a release key: the manifest is the publisher's, signed
// over the values below, then edited by `tamper` as a bucket writer would.
class SignedPipeline : public Pipeline {
protected:
    // Giving the target a public key is what turns signature checking on for these tests. It is
    // done in the constructor, so it is in place before SetUp() and before any run.
    SignedPipeline() { target.releasePublicKeys = {key().publicKey()}; }

    // One key pair serves all tests of the process and is made on first use. The folder is
    // declared first so that it exists before the key is generated and is removed only after the
    // key object is gone.
    static const publish::SigningKey& key() {
        static ScratchDir dir;
        static const publish::SigningKey key(publish::generateSigningKey(dir.path()).path);
        return key;
    }

    // Signs afresh at each request with the current digest, size and version. Changes made by
    // growArchive() or rezipWithVersion() are therefore validly signed; only tamper breaks the
    // signature.
    QByteArray manifestBody() const override {
        AppManifest manifest;
        manifest.id = QStringLiteral("corvane");
        manifest.name = QStringLiteral("Corvane");
        manifest.latestVersion = version;
        PlatformAsset asset;
        asset.url = server.url(QStringLiteral("/bucket/a.zip"));
        asset.sha256 = digest;
        asset.size = archive.size();
        asset.allowDowngrade = allowDowngrade;
        // The bound is set only together with the allowance, so a manifest without one carries no
        // bound either.
        if (allowDowngrade) asset.downgradeUpTo = downgradeUpTo;
        // Reads id, name and version from the manifest and puts the signatures into the asset. It
        // has to come before the asset is added below, because the manifest receives a copy.
        publish::signAsset(key(), manifest, QStringLiteral("macos"), asset);
        manifest.platforms.emplace_back(QStringLiteral("macos"), asset);
        Json json = manifest.toJson();
        // Runs on the finished JSON, after signing, so the signature still covers the old values.
        // The second argument refers into the same document, so edits of the asset end up in the
        // output.
        if (tamper) tamper(json, json["platforms"]["macos"]);
        return QByteArray::fromStdString(json.dump());
    }

    // Runs the pipeline expecting a refusal with this code; nothing may have changed.
    // The root's lock file, which a run that got as far as unpacking leaves, is not part of
    // the installation.
    void expectRefused(FailureCode code, const QString& messageStart, int archiveRequestsMade = 0) {
        // Takes in the whole disk folder rather than the install root alone, so a file written
        // outside the root would be noticed too.
        const auto installation = [this] {
            QMap<QString, QByteArray> tree = treeSnapshot(disk.path());
            const QString lockName = QFileInfo(installRootLockPath(disk.path())).fileName();
            tree.removeIf([&lockName](const auto& entry) { return entry.key().endsWith(lockName); });
            return tree;
        };
        const QMap<QString, QByteArray> before = installation();
        try {
            install();
            ADD_FAILURE() << "installed";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), code) << failure.text().toStdString();
            EXPECT_TRUE(failure.message().startsWith(messageStart)) << failure.text().toStdString();
        }
        // By default the refusal has to come before the archive is asked for. A test whose fault
        // lies inside the archive passes 1.
        EXPECT_EQ(archiveRequests(), archiveRequestsMade);
        EXPECT_EQ(installation(), before) << "the installation is untouched";
        // Requires that the test has not called writeRecord() itself. Tests that start from a
        // recorded bundle make their own checks instead.
        EXPECT_FALSE(QFileInfo::exists(recordPathUnder(home.path()))) << "no record written";
        EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(QLatin1Char(' ')).toStdString();
    }

    // The latestVersion that is signed. It is independent of the version inside the archive, so
    // the two can be made to differ.
    QString version = QStringLiteral("2.0.0");
    bool allowDowngrade = false;
    QString downgradeUpTo;  // the allowance's signed bound
    // Given the manifest and its macos asset once they are signed. Left empty, the manifest goes
    // out as signed.
    std::function<void(Json& manifest, Json& asset)> tamper;
};

// The baseline for the refusals below: an untouched manifest passes, so what they see comes from
// their own change and not from the key or the signing.
TEST_F(SignedPipeline, InstallsWhatWasSigned) {
    EXPECT_EQ(install().road, InstallRoad::fresh);
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.0"));
}

// Each edit of a signed value is refused before any road is taken, the already-current
// one included, and before the archive is asked for.
struct Edit {
    const char* name;
    // Copied into the fixture's tamper before the run.
    std::function<void(Json& manifest, Json& asset)> tamper;
};

class SignedPipelineEdit : public SignedPipeline, public ::testing::WithParamInterface<Edit> {};

TEST_P(SignedPipelineEdit, IsRefusedBeforeAnyDecision) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    QDir().mkpath(disk.file(QStringLiteral("planted")));
    // This bundle and Sibling.app are both 2.0.0. If an edited name were believed, the run could
    // take one of them for the current app and finish without any download, which a check of the
    // archive alone would not catch.
    makeBundle(disk.file(QStringLiteral("planted/Evil.app")), QStringLiteral("2.0.0"));
    preinstall(QStringLiteral("Sibling.app"), QStringLiteral("2.0.0"));
    tamper = GetParam().tamper;
    expectRefused(FailureCode::signatureRefused, QStringLiteral("릴리스 서명 검증 실패: "));
}

// A size that is removed is refused like one that is changed, so leaving a value out cannot avoid
// the check. The last edit moves the newer signature under the older member's name and drops the
// newer member: an older signature alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Values, SignedPipelineEdit,
    ::testing::Values(Edit{"NameLeavesTheRoot", [](Json& m, Json&) { m["name"] = "../../../planted/Evil"; }},
                      Edit{"NameOfASibling", [](Json& m, Json&) { m["name"] = "Sibling"; }},
                      Edit{"Version", [](Json& m, Json&) { m["latestVersion"] = "3.0.0"; }},
                      Edit{"Size", [](Json&, Json& a) { a["size"] = a["size"].get<std::int64_t>() + 1; }},
                      Edit{"SizeRemoved", [](Json&, Json& a) { a.erase("size"); }},
                      Edit{"DowngradeAllowed", [](Json&, Json& a) { a["allowDowngrade"] = true; }},
                      Edit{"FirstVersionSignatureOnly",
                           [](Json&, Json& a) {
                               a["signature"] = a["signatureV2"];
                               a.erase("signatureV2");
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// Rollback: a bucket serving an old, validly signed release again cannot take users back;
// a release signed as a downgrade can. Versions order as the publisher orders them.
struct DowngradeCase {
    const char* name;
    // The offered release is 2.0.0 in all rows, so this version alone decides whether the run
    // would go down.
    const char* installed;
    bool allowed;
    bool installs;
    const char* upTo = "3.0.0";  // the allowance's signed bound
    // The place %1 takes the installed version. A row that is refused for another reason brings
    // its own text.
    const char* refusal = "릴리스 다운그레이드 거부: 설치된 버전 %1 보다 낮은 2.0.0 (서명된 허용 없음)";
};

class SignedPipelineDowngrade : public SignedPipeline, public ::testing::WithParamInterface<DowngradeCase> {};

TEST_P(SignedPipelineDowngrade, OnlyWhenSigned) {
    preinstall(QStringLiteral("Corvane.app"), QString::fromLatin1(GetParam().installed));
    allowDowngrade = GetParam().allowed;
    // Has an effect only when the allowance is set, since manifestBody() leaves the bound out
    // otherwise.
    downgradeUpTo = QString::fromLatin1(GetParam().upTo);
    if (!GetParam().installs) {
        expectRefused(FailureCode::downgradeRefused,
                      QString::fromUtf8(GetParam().refusal).arg(QString::fromLatin1(GetParam().installed)));
        return;
    }
    install();
    EXPECT_EQ(versionOf(QStringLiteral("Corvane.app")), QStringLiteral("2.0.0"));
}

// The bound includes its own version: with 3.0.0 as the limit, 3.0.0 may go down to 2.0.0 and
// 4.5.0 may not. The last two rows are no downgrades, because 2.0.0-beta.1 comes before 2.0.0 and
// 1.10.0 has the lower first number, so they install without an allowance.
INSTANTIATE_TEST_SUITE_P(Versions, SignedPipelineDowngrade,
                         ::testing::Values(DowngradeCase{"Rollback", "3.0.0", false, false},
                                           DowngradeCase{"RollbackByAPatch", "2.0.1", false, false},
                                           DowngradeCase{"SignedDowngrade", "3.0.0", true, true},
                                           // An old allowance replayed after newer releases.
                                           DowngradeCase{"SignedDowngradeReplayedOverANewerOne", "4.5.0", true, false,
                                                         "3.0.0",
                                                         "릴리스 다운그레이드 거부: 설치된 버전 %1 이 서명된 허용의 "
                                                         "한도 3.0.0 보다 높음"},
                                           DowngradeCase{"FromItsPreRelease", "2.0.0-beta.1", false, true},
                                           DowngradeCase{"ToAHigherCore", "1.10.0", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The version to protect is found through the record, although no bundle stands under the
// manifest's own name. expectRefused() is not used because it demands that no record exists, and
// this test writes one.
TEST_F(SignedPipeline, RollbackOfABundleRecordedElsewhereIsRefused) {
    preinstall(QStringLiteral("Legacy.app"), QStringLiteral("3.0.0"));
    writeRecord(root + QStringLiteral("/Legacy.app"));
    try {
        install();
        FAIL() << "rolled back";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::downgradeRefused);
    }
    EXPECT_EQ(versionOf(QStringLiteral("Legacy.app")), QStringLiteral("3.0.0"));
}

// The archive's length is signed: a server that declares another one is refused before
// the body, and one that sends on and on is cut off one byte past it.
struct LengthCase {
    const char* name;
    // When false the answer states no length, and the run can only find out by counting what
    // arrives.
    bool declareLength;
    // Sent after the complete archive, so the first bytes are right and only the length gives the
    // answer away.
    qint64 extraBytes;
};

class SignedPipelineLength : public SignedPipeline, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(SignedPipelineLength, IsBoundBySignedSize) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    growArchive(2);
    const LengthCase row = GetParam();
    server.setHandler([this, row](const FaultRequest& request) {
        FaultResponse response = respond(request);
        if (request.target != "/bucket/a.zip") return response;
        // Replaces the body that respond() chose, with the extra bytes at the end. For the endless
        // case that is 64 << 20, or 67,108,864 bytes, far more than the signed size of about two
        // megabytes.
        response.body = archive + QByteArray(row.extraBytes, 'z');
        response.declareLength = row.declareLength;
        // Pieces of 256 KiB let the body arrive bit by bit, so progress can be observed and the
        // transfer cut off on the way.
        response.chunkSize = 256 * 1024;
        return response;
    });
    qint64 mostReceived = 0;
    const QMap<QString, QByteArray> before = treeSnapshot(disk.path());
    try {
        install([&](const InstallProgress& event) {
            // Keeps the highest figure reported, because a later event may show a lower one or
            // none.
            if (event.download) mostReceived = std::max<qint64>(mostReceived, event.download->received);
        });
        FAIL() << "installed";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::sizeMismatch) << failure.text().toStdString();
        EXPECT_TRUE(failure.message().startsWith(QStringLiteral("아카이브 크기가 manifest 와 다름 (")));
    }
    // The byte that proves the body too long is not reported as progress, so the user does not see
    // more than 100 %.
    EXPECT_LE(mostReceived, archive.size());
    EXPECT_EQ(archiveRequests(), 1) << "not tried again";
    // Compared without leaving out the lock file, unlike expectRefused(): the run ends before
    // unpacking, so not even the lock may appear.
    EXPECT_EQ(treeSnapshot(disk.path()), before);
    EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(QLatin1Char(' ')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Bodies, SignedPipelineLength,
                         ::testing::Values(LengthCase{"DeclaredLonger", true, 1000},
                                           LengthCase{"EndlessWithoutALength", false, 64 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bundle inside must be the version that was signed.
TEST_F(SignedPipeline, ABundleOfAnotherVersionIsRefused) {
    preinstall(QStringLiteral("Corvane.app"), QStringLiteral("1.0.0"));
    // The new archive's digest and size are signed along with version 2.0.0, so signature and
    // digest both pass. The difference can only be seen in the unpacked bundle, hence the one
    // archive request expected below. A keyless build merely logs it and goes on.
    rezipWithVersion(work, QStringLiteral("2.0.1"), archive, digest);
    expectRefused(FailureCode::bundleVersionMismatch,
                  QStringLiteral("아카이브 속 앱 버전 2.0.1 이 서명된 버전 2.0.0 과 다름"), 1);
}

}  // namespace
