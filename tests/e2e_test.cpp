// The real installer program against a local HTTPS bucket, a scratch HOME and the
// test build's scratch install root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <memory>
#include <random>

#include "publish/publisher.h"
#include "publish/signing_key.h"
#include "release/bundle.h"
#include "release/json_document.h"
#include "release/manifest.h"
#include "shared/file_io.h"
#include "shared/runtime_paths.h"
#include "support/async.h"
#include "support/display.h"
#include "support/installer_process.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"

using namespace vantle;
using namespace vantle::test;
using namespace std::chrono_literals;

namespace {

// These constants are set before main, in the order they are written: kTwoSteps copies kInstaller
// and kRoot copies a field of kBuilt, so neither pair may be reordered.
const QString kInstaller = installerProgram();
// The installer as on a file system that cannot swap two folders in one step.
const QStringList kTwoSteps{QStringLiteral("env"), QStringLiteral("VANTLE_TEST_WITHOUT=exchange"), kInstaller};
// The target compiled into the test build. Its app id, platform key, base URL and public keys feed
// release(), so what is published is what this installer will ask for.
const ReleaseTarget kBuilt = builtTarget();
const QString kRoot = kBuilt.installRoot;

// Takes the home as an argument, so the expected place follows the scratch HOME handed to the
// installer and not the HOME of the test process.
QString resolveUpdaterAppPathFor(const QString& home) {
    return home + QStringLiteral("/Library/Application Support/corvane/Updater.app");
}

// Fixture for a whole run: release() fills the bucket, nginx serves it, an InstallerProcess runs
// against the scratch home, and the test then reads the log, the record and the install root. The
// bucket and nginx live for the suite. The home and the work folder are members, so they are new
// for each test.
class EndToEnd : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, also for derived fixtures that inherit it. The port is
    // a build constant, so a suite has to give it up before the next one can listen on it.
    static void SetUpTestSuite() {
        bucketDir = new ScratchDir;
        nginx = new NginxBucket(bucketDir->path(), quint16(VANTLE_TEST_PORT));
    }
    static void TearDownTestSuite() {
        // The server goes first because it serves out of the folder deleted next.
        delete nginx;
        delete bucketDir;
    }

    // The install root is one fixed path for the whole build, so it is cleared before the test as
    // well as after it. A test run that was aborted never reached TearDown.
    void SetUp() override {
        removeTree(kRoot);
        // Emptied entry by entry and not recreated, because nginx was given this folder's path
        // once for the suite.
        for (const QString& entry : QDir(bucketDir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            removeTree(bucketDir->file(entry));
    }
    void TearDown() override { removeTree(kRoot); }

    // A sample app whose program notes that it started, with its version.
    QString sampleApp(const QString& version, const QString& bundleName = QStringLiteral("Corvane.app"),
                      qsizetype padding = 0) {
        // The version is part of the folder name, so bundles of two versions can lie side by side
        // in one work folder, and the bundle name itself stays free for the test to choose.
        const QString bundle = work.file(QStringLiteral("src-%1/%2").arg(version, bundleName));
        // The program appends, so two launches in one home give two lines. Tests that launch more
        // than once either compare the end of the marker or delete it in between. $HOME is
        // expanded when the app starts, so the marker lands in the home it was launched with.
        makeBundle(
            bundle, version, QStringLiteral("Corvane"),
            QStringLiteral("#!/bin/sh\necho \"started v%1\" >> \"$HOME/corvane-started\"\n").arg(version).toUtf8());
        // With no padding the archive is tiny and downloads in an instant. Tests that need
        // progress steps or a slow transfer ask for a few million bytes.
        if (padding > 0) {
            std::mt19937 random(7);  // incompressible, so the archive keeps its size
            QByteArray noise(padding, Qt::Uninitialized);
            for (qsizetype i = 0; i < padding; ++i) noise[i] = char(random());
            writeFile(bundle + QStringLiteral("/Contents/Resources/data.bin"), noise);
        }
        return bundle;
    }

    // Published as a release engineer would for this build: signed with the first test
    // key when the build checks signatures.
    publish::Published release(const QString& bundle, const QString& name = QStringLiteral("Corvane"),
                               const QString& key = QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key"),
                               const std::function<void(publish::PublishOptions&)>& adjust = {}) {
        // Bucket, id, platform and base URL come from the build's target, so the installer finds
        // the result without any setting of its own.
        publish::PublishOptions options;
        options.bundle = bundle;
        options.bucket = bucketDir->path();
        options.id = kBuilt.appId;
        options.platform = kBuilt.platformKey;
        options.baseUrl = kBuilt.manifestBaseUrl;
        options.name = name;
        options.force = true;
        // A build without public keys gets an unsigned manifest, whatever key the caller passed.
        if (signing()) options.signingKey = key;
        // Runs last, so it can overrule everything set above, including the key: one test resets
        // signingKey here to publish unsigned in a build that checks signatures.
        if (adjust) adjust(options);
        return publish::publish(options);
    }
    // Decides which of the signature tests apply: a build with at least one public key checks
    // signatures, and one with an empty list does not.
    static bool signing() { return !kBuilt.releasePublicKeys.isEmpty(); }

    // Installs version v directly, as an earlier run would have left it.
    void preinstall(const QString& version, const QString& bundleName = QStringLiteral("Corvane.app")) {
        // Moves the sample bundle into the root and writes no record. A test that needs the
        // installer to know of the installation writes corvane.json itself. The target name must
        // be free, since a rename does not replace an existing bundle.
        QDir().mkpath(kRoot);
        const QString bundle = sampleApp(version, bundleName);
        QDir().rename(bundle, kRoot + QLatin1Char('/') + bundleName);
    }

    // Reads the log anew on each call, which lets waitUntil poll it. Runs that share a home add to
    // the same log, so a test with several runs has to tell their lines apart.
    QStringList log() const { return logEntriesOf(home.path()); }

    // The lines appear in this order, each matched by its start.
    void expectInOrder(const QStringList& expected) const {
        // One snapshot of the log is walked with a cursor that only moves forward. Other entries
        // may lie between the expected ones: for a log of A, B, C the list A, C matches at 0 and
        // 2.
        const QStringList entries = log();
        qsizetype at = 0;
        for (const QString& want : expected) {
            while (at < entries.size() && !entries[at].startsWith(want)) ++at;
            // In a helper, ASSERT ends the helper and not the test, so the checks after the call
            // still run.
            ASSERT_LT(at, entries.size()) << "missing, or out of order: " << want.toStdString() << "\nlog:\n"
                                          << entries.join(QLatin1Char('\n')).toStdString();
            // Steps past the matched entry, so one log line cannot satisfy two expectations in a
            // row.
            ++at;
        }
    }

    // Compares the start of the entry, so callers can leave out the parts that vary, such as byte
    // counts, backup suffixes and times. It says nothing about order; expectInOrder does that.
    bool logHas(const QString& start) const {
        for (const QString& entry : log())
            if (entry.startsWith(start)) return true;
        return false;
    }

    // The launched app is a process of its own and may write its marker after the installer has
    // exited, hence the wait of up to ten seconds. If nothing was launched the result is an empty
    // string and the caller's comparison fails.
    QString started() const {
        const QString marker = home.file(QStringLiteral("corvane-started"));
        // Waits for content and not just for the file: the shell creates the file for the
        // redirection before echo writes into it. A file that does not exist has size 0 here.
        waitUntil([&] { return QFileInfo(marker).size() > 0; }, 10'000);
        return QFileInfo::exists(marker) ? QString::fromUtf8(readFile(marker)).trimmed() : QString();
    }

    QString version(const QString& bundleName = QStringLiteral("Corvane.app")) const {
        // An absent or unreadable bundle gives "none", so a comparison fails with a readable
        // value.
        return readInstalledVersion(kRoot + QLatin1Char('/') + bundleName).value_or(QStringLiteral("none"));
    }

    // No record gives an empty array, which tests use to show that a failed run recorded nothing.
    QByteArray record() const {
        const QString path = home.file(QStringLiteral(".vantle-store/installed/corvane.json"));
        return QFileInfo::exists(path) ? readFile(path) : QByteArray();
    }

    // A cache folder that was never made gives an empty list too. Tests that mean "not even
    // created" check the path with QFileInfo::exists instead.
    QStringList cacheEntries() const {
        return QDir(home.file(QStringLiteral(".vantle-store/cache")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    // Lists the folder around Updater.app with hidden entries included, so an unfinished copy left
    // under a temporary name is seen as well.
    QStringList updaterFolderEntries() const {
        return QDir(QFileInfo(resolveUpdaterAppPathFor(home.path())).path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Hidden entries are left out on purpose of the comparison: the dot-named staging folder does
    // not show here, while backups named Corvane.app_bak_ do. The list is sorted by name, so a
    // bundle comes before its own backup.
    QStringList rootEntries() const { return QDir(kRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    // After a failure: the error is on screen in red, the process stays open, and
    // closing it ends the process with status 1.
    void expectErrorOnScreen(const char* shotName, const QString& errorStart) {
        // Made before the installer, which needs its name, and destroyed after it, since locals go
        // in reverse order.
        VirtualDisplay display;
        InstallerProcess installer(home.path(), display.name());
        // Waits for the log line and not for an exit, because a failed run keeps its window open.
        ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("install/launch failed :: ") + errorStart); }, 60'000))
            << log().join(QLatin1Char('\n')).toStdString() << '\n'
            << installer.describe();
        // Gives the window time to draw the error, and gives a process that would wrongly quit
        // time to do so before running() is checked.
        spin(700ms);
        EXPECT_TRUE(installer.running()) << "the process stays open after a failure";
        const QImage shot =
            display.screenshot(QStringLiteral(VANTLE_TEST_ARTIFACT_DIR "/e2e-%1.png").arg(QLatin1String(shotName)));
        // Red is a range, so softened glyph edges count as well: (220, 60, 60) is counted, white
        // is not because its green is 255. The background is compared exactly with #111111.
        int red = 0, dark = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.red() > 150 && c.green() < 110 && c.blue() < 110) ++red;
                if (c == QColor(0x11, 0x11, 0x11)) ++dark;
            }
        // Both limits are low marks. They show that error text and a dark window were drawn at
        // all, not how they are laid out.
        EXPECT_GT(red, 50) << "red error text on screen";
        EXPECT_GT(dark, 10'000) << "the installer's dark window";
        // terminate() is how the tests close the window; after a failure the status has to be 1,
        // not 0 and not death by a signal.
        installer.terminate();
        EXPECT_EQ(installer.waitForExit(10'000), 1);
    }

    static ScratchDir* bucketDir;
    static NginxBucket* nginx;
    // Handed to the installer as its HOME. Log, record, cache, updater copy and the app's start
    // marker all end up below it.
    ScratchDir home;
    ScratchDir work;
};

ScratchDir* EndToEnd::bucketDir = nullptr;
NginxBucket* EndToEnd::nginx = nullptr;

// Nothing is installed or recorded beforehand, so this run goes through every stage. The expected
// lines fix the order: download, unpack, updater copy, placement, record, launch, exit.
TEST_F(EndToEnd, FirstInstallation) {
    release(sampleApp(QStringLiteral("2.0.0")));
    InstallerProcess installer(home.path());
    EXPECT_EQ(installer.waitForExit(), 0) << installer.output().toStdString();
    const QString dest = kRoot + QStringLiteral("/Corvane.app");
    // Each entry stops before the part that varies from run to run. The manifest line, for
    // example, ends at "?_t=" because the value behind it is not known to the test.
    expectInOrder(
        {QStringLiteral("=== vantle-store installer start target=corvane ==="),
         QStringLiteral("[install] InstallStage.fetchingManifest 버전 정보 조회 중... "),
         QStringLiteral("manifest GET ") + kBuilt.manifestBaseUrl + QStringLiteral("/corvane/manifest.macos.json?_t="),
         QStringLiteral("[install] InstallStage.downloading Corvane 다운로드 중... "), QStringLiteral("download GET "),
         QStringLiteral("[install] InstallStage.downloading 다운로드 중... "), QStringLiteral("download done bytes="),
         QStringLiteral("[install] InstallStage.extracting 압축 해제 중... "), QStringLiteral("extract "),
         QStringLiteral("[install] InstallStage.syncingUpdater Updater 모듈 동기화 중... "),
         QStringLiteral("Updater 복사 완료 → ") + resolveUpdaterAppPathFor(home.path()),
         QStringLiteral("[install] InstallStage.installing 설치 중... "),
         QStringLiteral("설치 기록 → ") + dest + QStringLiteral(" (v2.0.0)"),
         QStringLiteral("[install] InstallStage.done 설치 완료 (v2.0.0) "), QStringLiteral("launchApp ") + dest,
         QStringLiteral("exit(0)")});
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    // Exact equality works because the app is launched once in this home.
    EXPECT_EQ(started(), QStringLiteral("started v2.0.0"));
    // Compared as raw text up to the opening quote of updatedAt, so the order of the keys and the
    // absence of spaces are part of the check. Just the time is left open.
    EXPECT_TRUE(record().startsWith("{\"path\":\"" + dest.toUtf8() + "\",\"version\":\"2.0.0\",\"updatedAt\":\""));
    // A successful run has to clear its own download from the cache.
    EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral(
                              "Library/Application Support/corvane/Updater.app/Contents/MacOS/VantleStore")))
                    .isExecutable());
}

// The installed version equals the published one. The run still syncs the updater, rewrites the
// record and launches the app, but makes no archive request and does not even create the cache
// folder.
TEST_F(EndToEnd, AlreadyCurrentDownloadsNothing) {
    release(sampleApp(QStringLiteral("2.0.0")));
    preinstall(QStringLiteral("2.0.0"));
    // The date in the year 2000 is a marker: if it is still in the record after the run, the
    // record was not rewritten.
    writeFile(
        home.file(QStringLiteral(".vantle-store/installed/corvane.json")),
        R"({"path":")" + kRoot.toUtf8() + R"(/Corvane.app","version":"2.0.0","updatedAt":"2000-01-01T00:00:00.000"})");
    InstallerProcess installer(home.path());
    EXPECT_EQ(installer.waitForExit(), 0);
    expectInOrder({QStringLiteral("[install] InstallStage.fetchingManifest "),
                   QStringLiteral("[install] InstallStage.syncingUpdater Updater 모듈 동기화 중... "),
                   QStringLiteral("설치 기록 → ") + kRoot + QStringLiteral("/Corvane.app (v2.0.0)"),
                   QStringLiteral("[install] InstallStage.done 최신 버전이 이미 설치됨 (v2.0.0) "),
                   QStringLiteral("launchApp "), QStringLiteral("exit(0)")});
    EXPECT_FALSE(logHas(QStringLiteral("download GET")));
    EXPECT_FALSE(record().contains("2000-01-01")) << "the record is rewritten";
    EXPECT_EQ(started(), QStringLiteral("started v2.0.0"));
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".vantle-store/cache"))));
}

TEST_F(EndToEnd, UpgradeStopsTheRunningCopyAndReplacesIt) {
    preinstall(QStringLiteral("1.0.0"));
    // The old version is running from its bundle: a real program, known by its path.
    const QString program = kRoot + QStringLiteral("/Corvane.app/Contents/MacOS/Corvane");
    // Removed first because QFile::copy does not overwrite. The sample program is a shell script,
    // which would run as the shell's own executable and not as one inside the bundle.
    QFile::remove(program);
    QFile::copy(QStringLiteral("/bin/sleep"), program);
    QProcess running;
    // Sixty seconds is far longer than the upgrade should take, so an early end means that the
    // installer stopped it.
    running.start(program, {QStringLiteral("60")});
    ASSERT_TRUE(running.waitForStarted(5000));
    release(sampleApp(QStringLiteral("2.0.0")));
    InstallerProcess installer(home.path());
    EXPECT_EQ(installer.waitForExit(), 0);
    // waitForFinished returns false for a process that has already ended, so the state is looked
    // at first.
    EXPECT_TRUE(running.state() == QProcess::NotRunning || running.waitForFinished(5000)) << "the old copy was stopped";
    // Swapped in one step; the old bundle goes only once the new one is launched.
    expectInOrder({QStringLiteral("[install] InstallStage.installing "),
                   QStringLiteral("[swap] 새 번들과 맞바꿈 ") + kRoot + QStringLiteral("/Corvane.app — 옛 번들 → ") +
                       kRoot + QStringLiteral("/Corvane.app_bak_"),
                   QStringLiteral("[install] InstallStage.done 설치 완료 (v2.0.0) "), QStringLiteral("launchApp "),
                   QStringLiteral("[cleanup] 제거함 → ") + kRoot + QStringLiteral("/Corvane.app_bak_"),
                   QStringLiteral("exit(0)")});
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    // The swap leaves the old bundle beside the new one under a backup name, so a single entry
    // shows that the cleanup ran.
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")}) << "backup removed";
    EXPECT_EQ(started(), QStringLiteral("started v2.0.0"));
}

// The record points at Old.app while the new bundle is CorvaneBeta.app. The installed name comes
// from the archive, not from the manifest, and the old bundle at its recorded path is set aside
// under the new bundle's backup name until the launch.
TEST_F(EndToEnd, RecordedOlderPlaceIsRemovedAndOtherBundleNameKept) {
    preinstall(QStringLiteral("1.0.0"), QStringLiteral("Old.app"));
    // The record is what ties Old.app to this app, as its name has nothing in common with the new
    // one. It has no updatedAt, and the run must accept it like that.
    writeFile(home.file(QStringLiteral(".vantle-store/installed/corvane.json")),
              R"({"path":")" + kRoot.toUtf8() + R"(/Old.app","version":"1.0.0"})");
    // The archive's bundle is CorvaneBeta.app while the manifest's name is Corvane.
    release(sampleApp(QStringLiteral("2.0.0"), QStringLiteral("CorvaneBeta.app")));
    InstallerProcess installer(home.path());
    EXPECT_EQ(installer.waitForExit(), 0);
    expectInOrder({QStringLiteral("[install] InstallStage.installing "),
                   QStringLiteral("[stale] 옛 설치본을 치워 둠 → ") + kRoot + QStringLiteral("/CorvaneBeta.app_bak_"),
                   QStringLiteral("설치 기록 → ") + kRoot + QStringLiteral("/CorvaneBeta.app (v2.0.0)"),
                   QStringLiteral("launchApp "),
                   QStringLiteral("[cleanup] 제거함 → ") + kRoot + QStringLiteral("/CorvaneBeta.app_bak_")});
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("CorvaneBeta.app")});
    EXPECT_EQ(version(QStringLiteral("CorvaneBeta.app")), QStringLiteral("2.0.0"));
}

TEST_F(EndToEnd, BundleNameWithShellAndPatternCharacters) {
    // The apostrophe would end a single-quoted shell word, $(touch x) would run as a command, and
    // [1]+ read as a pattern would match "1" and not itself. The name has to come through every
    // step unchanged.
    const QString name = QStringLiteral("Cor'va ne $(touch x) [1]+.app");
    preinstall(QStringLiteral("1.0.0"), name);
    release(sampleApp(QStringLiteral("2.0.0"), name));
    InstallerProcess installer(home.path());
    EXPECT_EQ(installer.waitForExit(), 0);
    EXPECT_EQ(version(name), QStringLiteral("2.0.0"));
    // The old bundle had the same name, so this also shows that its backup was found and removed
    // despite the special characters.
    EXPECT_EQ(rootEntries(), QStringList{name});
    EXPECT_EQ(started(), QStringLiteral("started v2.0.0"));
    // The file that the command inside the name would make if a shell had expanded it.
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("x"))));
}

TEST_F(EndToEnd, ServerWithoutContentLength) {
    // 2,500,000 bytes of padding is about 2.4 MiB, enough for the 1.0 and 2.0 progress steps
    // expected below.
    const auto published = release(sampleApp(QStringLiteral("2.0.0"), QStringLiteral("Corvane.app"), 2'500'000));
    const QByteArray archive = readFile(published.archivePath);
    FaultServer plain(
        [&](const FaultRequest&) { return FaultResponse{200, archive, /*declareLength=*/false, -1, 65'536, 1}; });
    // The manifest is pointed at the other server after it was published and is not signed again,
    // yet the run must succeed in a signing build too. The test therefore counts on the signature
    // leaving the URL out.
    QByteArray manifest = readFile(published.manifestPath);
    manifest.replace(published.url.toUtf8(), plain.url(QStringLiteral("/archive.zip")).toUtf8());
    writeFile(published.manifestPath, manifest);
    InstallerProcess installer(home.path());
    EXPECT_EQ(installer.waitForExit(), 0);
    // Without a declared length the total is shown as "?", and the steps still come once per MiB.
    // The final count must equal the archive's real size.
    expectInOrder({QStringLiteral("[install] InstallStage.downloading 다운로드 중... 1.0MB/? "),
                   QStringLiteral("[install] InstallStage.downloading 다운로드 중... 2.0MB/? "),
                   QStringLiteral("download done bytes=%1 ").arg(archive.size())});
    EXPECT_FALSE(logHas(QStringLiteral("[install] InstallStage.downloading 다운로드 중... 1.0MB/? 0")));
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
}

// The installation, the root and the cache must look as if the run had never happened, and no
// record may appear, since preinstall wrote none.
TEST_F(EndToEnd, DigestMismatchKeepsTheOldInstallation) {
    preinstall(QStringLiteral("1.0.0"));
    const auto published = release(sampleApp(QStringLiteral("2.0.0")));
    QByteArray bytes = readFile(published.archivePath);  // other bytes of the signed length
    // Turns over one bit in the middle byte. The length stays as published, so a check of the size
    // passes and the digest has to catch it.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    writeFile(published.archivePath, bytes);
    expectErrorOnScreen("digest-mismatch", QStringLiteral("State failure: sha256 불일치 expected=") + published.sha256);
    EXPECT_EQ(version(), QStringLiteral("1.0.0"));
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
    EXPECT_TRUE(cacheEntries().isEmpty());
    EXPECT_TRUE(record().isEmpty());
}

// Nothing is published: SetUp emptied the bucket, so nginx answers the manifest request with 404.
// The run ends before it creates a cache folder.
TEST_F(EndToEnd, MissingManifestShowsTheError) {
    preinstall(QStringLiteral("1.0.0"));
    expectErrorOnScreen("manifest-404",
                        QStringLiteral("HTTP failure: manifest 조회 실패 404 (") + kBuilt.manifestBaseUrl);
    EXPECT_EQ(version(), QStringLiteral("1.0.0"));
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".vantle-store/cache"))));
}

// The manifest is well formed but offers just a Windows asset. It carries no signature, so in a
// signing build too the platform has to be looked up before any signature is asked for.
TEST_F(EndToEnd, ManifestWithoutMacosAsset) {
    writeFile(
        bucketDir->file(QStringLiteral("corvane/manifest.macos.json")),
        R"({"id":"corvane","name":"Corvane","latestVersion":"2.0.0","platforms":{"windows":{"url":"https://x/y.zip"}}})");
    InstallerProcess installer(home.path());
    ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("install/launch failed :: ")); }, 60'000));
    EXPECT_TRUE(logHas(
        QStringLiteral("install/launch failed :: State failure: macos 자산이 manifest 에 없음 (appId=corvane)")));
    EXPECT_TRUE(installer.running());
    // The installed folder in the store must not even be created by a run that fails this early.
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".vantle-store/installed"))));
    installer.terminate();
    EXPECT_EQ(installer.waitForExit(10'000), 1);
}

// Closing the window halfway through a download must stop the run, remove the partial file and
// leave version 1.0.0 in place.
TEST_F(EndToEnd, ClosingDuringDownloadCancelsCleanly) {
    preinstall(QStringLiteral("1.0.0"));
    const auto published = release(sampleApp(QStringLiteral("2.0.0"), QStringLiteral("Corvane.app"), 3'000'000));
    const QByteArray archive = readFile(published.archivePath);
    // 16 KiB every 40 ms is about 400 KiB a second, so three million bytes take about seven
    // seconds. The 1.0MB step comes after some two and a half, which leaves time to close the
    // window mid-download.
    FaultServer slow([&](const FaultRequest&) { return FaultResponse{200, archive, true, -1, 16'384, 40}; });
    QByteArray manifest = readFile(published.manifestPath);
    writeFile(published.manifestPath,
              manifest.replace(published.url.toUtf8(), slow.url(QStringLiteral("/a.zip")).toUtf8()));
    InstallerProcess installer(home.path());
    ASSERT_TRUE(waitUntil(
        [&] { return logHas(QStringLiteral("[install] InstallStage.downloading 다운로드 중... 1.0MB/")); }, 60'000));
    installer.terminate();  // taken as closing the window
    // Well above the time a cancel needs, so a run that ignores the request shows up as a timeout.
    EXPECT_EQ(installer.waitForExit(20'000), 1);
    EXPECT_TRUE(logHas(QStringLiteral("window closed during the run — cancelling")));
    EXPECT_TRUE(logHas(QStringLiteral("install/launch failed :: Cancelled")));
    EXPECT_FALSE(logHas(QStringLiteral("launchApp")));
    EXPECT_EQ(version(), QStringLiteral("1.0.0"));
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
    EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(QLatin1Char(' ')).toStdString();
}

// The status line's text as drawn: pixels of its colour (70 % white on the dark background,
// the glyphs' cores) in rows without pure white, which the emblem, the title and the bar's
// fill have and the status line has not.
int statusTextPixels(const QImage& shot) {
    // Counts by colour: 70 % white over #111111 is 17 + 0.7 × 238, about 184, which lies inside
    // the accepted 170 to 200. Equal channels within 3 keep coloured pixels out.
    int count = 0;
    for (int y = 0; y < shot.height(); ++y) {
        int row = 0;
        bool white = false;
        // The scan of a row stops at the first pure white pixel, and what the row had counted so
        // far is dropped below.
        for (int x = 0; x < shot.width() && !white; ++x) {
            const QColor c = shot.pixelColor(x, y);
            white = c == QColor(255, 255, 255);
            if (std::abs(c.red() - c.green()) <= 3 && std::abs(c.green() - c.blue()) <= 3 && c.red() >= 170 &&
                c.red() <= 200)
                ++row;
        }
        if (!white) count += row;
    }
    return count;
}

// On a slow server the window adds the speed and the time left to the status line once
// two seconds of data give them; the log keeps its words.
TEST_F(EndToEnd, ASlowDownloadShowsItsSpeedAndTimeLeft) {
    // Four million bytes is about 3.8 MiB, so the log should show the steps 1.0, 2.0 and 3.0 and a
    // last one.
    const auto published = release(sampleApp(QStringLiteral("2.0.0"), QStringLiteral("Corvane.app"), 4'000'000));
    const QByteArray archive = readFile(published.archivePath);
    // The first 1.2 MB at once, so the bar has bytes to show before an estimate can be
    // made; then about 400 KiB a second, seven seconds in all.
    FaultServer slow(
        [&](const FaultRequest&) { return FaultResponse{200, archive, true, -1, 16'384, 40, {}, false, 1'200'000}; });
    QByteArray manifest = readFile(published.manifestPath);
    writeFile(published.manifestPath,
              manifest.replace(published.url.toUtf8(), slow.url(QStringLiteral("/a.zip")).toUtf8()));
    VirtualDisplay display;
    InstallerProcess installer(home.path(), display.name());
    // Waits for the log entry of a given MiB mark. The log and the window report the same
    // download, so the entry tells when a screenshot is worth taking.
    const auto downloaded = [&](const char* mb) {
        return waitUntil(
            [&] {
                return logHas(
                    QStringLiteral("[install] InstallStage.downloading 다운로드 중... %1MB/").arg(QLatin1String(mb)));
            },
            60'000);
    };
    // 1 MiB is 1,048,576 bytes and lies inside the first burst of 1,200,000, so this mark is
    // reached at once and the first screenshot comes before there can be an estimate.
    ASSERT_TRUE(downloaded("1.0")) << installer.describe();
    spin(200ms);  // drawn; under two seconds of data, no estimate yet
    const int early =
        statusTextPixels(display.screenshot(QStringLiteral(VANTLE_TEST_ARTIFACT_DIR "/e2e-speed-early.png")));
    // The 3 MiB mark is 3,145,728 bytes. The part after the burst takes nearly five seconds at 400
    // KiB a second, well past the two seconds an estimate needs.
    ASSERT_TRUE(downloaded("3.0")) << installer.describe();
    spin(200ms);
    const int later = statusTextPixels(display.screenshot(QStringLiteral(VANTLE_TEST_ARTIFACT_DIR "/e2e-speed.png")));
    // Asks for a third more text pixels than before: an early count of 300 needs more than 400.
    // The change of the digits alone should not reach that.
    EXPECT_GT(later, early * 4 / 3) << "the speed and the time left join the status line (" << early << " → " << later
                                    << " pixels of its colour)";
    EXPECT_EQ(installer.waitForExit(), 0) << installer.output().toStdString();
    // The window redrew five times a second; the log kept one entry per MiB and the last.
    qsizetype steps = 0;
    for (const QString& entry : log()) {
        if (entry.contains(QStringLiteral("다운로드 중..."))) {
            // The word looked for belongs to the time left, which is for the window alone.
            EXPECT_FALSE(entry.contains(QStringLiteral("남음"))) << "the log keeps its words: " << entry.toStdString();
        }
        // The stage's opening entry has the app's name before these words, so it does not match
        // and is not counted as a step.
        if (entry.startsWith(QStringLiteral("[install] InstallStage.downloading 다운로드 중... "))) ++steps;
    }
    // An archive of a little over 4,000,000 bytes holds three whole MiB, so three steps and the
    // last entry make four.
    EXPECT_EQ(steps, archive.size() / 1'048'576 + 1);
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
}

// The window closes in the middle of the placement, on either road: it is finished and
// what it replaced removed, but nothing is launched.
TEST_F(EndToEnd, ClosingDuringPlacementFinishesItAndLaunchesNothing) {
    // Both roads run in one test, so the end of the loop has to undo what the first round left in
    // the shared home and root.
    for (const bool twoSteps : {true, false}) {
        SCOPED_TRACE(twoSteps ? "two steps" : "swap");
        preinstall(QStringLiteral("1.0.0"));
        release(sampleApp(QStringLiteral("2.0.0")));
        // The two roads have different points in the middle: after-backup lies between the two
        // renames, after-exchange right behind the single swap.
        const QString point = twoSteps ? QStringLiteral("after-backup") : QStringLiteral("after-exchange");
        // With @loop the paused run must still react to being closed and then go on. The tests
        // that use a plain pause point end that run with killHard.
        InstallerProcess installer(home.path(), {}, twoSteps ? kTwoSteps : QStringList{},
                                   point + QStringLiteral("@loop"));
        ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("pause point ") + point); }, 60'000));
        installer.terminate();
        EXPECT_EQ(installer.waitForExit(20'000), 1);
        // Stopping here would leave the root half changed, so the request to close takes effect
        // after the placement, the record and the cleanup.
        EXPECT_EQ(version(), QStringLiteral("2.0.0")) << "the placement was finished";
        EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
        EXPECT_TRUE(record().contains("\"version\":\"2.0.0\""));
        // The done entry comes after the cancel request and before the failure line, which shows
        // that the placement ran to its end in between.
        expectInOrder({QStringLiteral("window closed during the run — cancelling"),
                       QStringLiteral("[install] InstallStage.done 설치 완료 (v2.0.0) "),
                       QStringLiteral("install/launch failed :: Cancelled: the installer window was closed"),
                       QStringLiteral("window closed — installation stopped, nothing launched; exit(1)")});
        EXPECT_FALSE(logHas(QStringLiteral("launchApp")));
        EXPECT_TRUE(cacheEntries().isEmpty());
        // The old log would satisfy the next round's waits and order checks at once, and
        // preinstall needs the place of Corvane.app to be free.
        QFile::remove(home.file(QStringLiteral(".vantle-store/installed/corvane.json")));
        removeTree(home.file(QStringLiteral(".vantle-store/logs")));
        removeTree(kRoot + QStringLiteral("/Corvane.app"));
    }
}

TEST_F(EndToEnd, StrayCopyInApplicationsIsRemoved) {
    release(sampleApp(QStringLiteral("2.0.0")));
    // A private mount namespace with a tmpfs on /Applications: the machine's own folder
    // is never written.
    const QString script = QStringLiteral(
                               "set -e; mkdir -p /Applications; mount -t tmpfs tmpfs /Applications; "
                               "cp -R '%1' /Applications/VantleStore.app; "
                               "/Applications/VantleStore.app/Contents/MacOS/VantleStore; status=$?; "
                               "sleep 4; if [ -e /Applications/VantleStore.app ]; then echo STRAY-KEPT; else echo "
                               "STRAY-GONE; fi; exit $status")
                               .arg(QStringLiteral(VANTLE_BUILD_DIR "/VantleStore.app"));
    // A trial run with "true" shows whether this machine and user may make mount namespaces.
    // Without them the test is skipped and not failed.
    if (run(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                        QStringLiteral("private"), QStringLiteral("true")}) != 0)
        GTEST_SKIP() << "no private mount namespaces here";
    // The script takes the place of the installer's command line: it starts the copy under
    // /Applications, so the program sees itself running from there.
    InstallerProcess installer(home.path(), {},
                               {QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    EXPECT_EQ(installer.waitForExit(), 0);
    const QByteArray output = installer.output();
    // The tmpfs vanishes with the namespace, so the script looks for the copy itself and prints
    // the result. It waits four seconds first, because the installer only schedules the removal
    // and the copy goes after the exit.
    EXPECT_TRUE(output.contains("STRAY-GONE")) << output.toStdString();
    expectInOrder({QStringLiteral("Updater 복사 완료 → "), QStringLiteral("launchApp "),
                   QStringLiteral("[stray] 끌어다 놓은 인스톨러 사본 제거 예약 → /Applications/VantleStore.app"),
                   QStringLiteral("exit(0)")});
    EXPECT_TRUE(QFileInfo(resolveUpdaterAppPathFor(home.path()) + QStringLiteral("/Contents/MacOS/VantleStore"))
                    .isExecutable());
}

// --- killed at each stage of an upgrade, then run again ---

struct Interruption {
    // Becomes the test's name suffix, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* pauseAt;    // pause point of the test build, or "" to kill during a slow download
    bool twoSteps = false;  // placed as where folders cannot be swapped in one step
};

// Runs the same test once per stage, on top of the plain fixture's bucket, home and root.
class Interrupted : public EndToEnd, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, NextRunCompletesTheUpgrade) {
    preinstall(QStringLiteral("1.0.0"));
    // Gives the killed run a recorded older version, so that recovery is tested for an upgrade and
    // not for a first installation.
    writeFile(home.file(QStringLiteral(".vantle-store/installed/corvane.json")),
              R"({"path":")" + kRoot.toUtf8() + R"(/Corvane.app","version":"1.0.0"})");
    const auto published = release(sampleApp(QStringLiteral("2.0.0"), QStringLiteral("Corvane.app"), 2'500'000));
    const QString pauseAt = QString::fromUtf8(GetParam().pauseAt);
    std::unique_ptr<FaultServer> slow;
    // The manifest as published is kept, because the slow-download case changes the file and the
    // second run needs it back.
    const QByteArray manifest = readFile(published.manifestPath);
    if (pauseAt.isEmpty()) {  // a slow server holds the run in its download
        // The handler captures the archive by value, since the server outlives this block while
        // the local does not.
        const QByteArray archive = readFile(published.archivePath);
        slow = std::make_unique<FaultServer>(
            [archive](const FaultRequest&) { return FaultResponse{200, archive, true, -1, 16'384, 30}; });
        writeFile(published.manifestPath,
                  QByteArray(manifest).replace(published.url.toUtf8(), slow->url(QStringLiteral("/a.zip")).toUtf8()));
    }
    {
        // The wrapper is a whole command line, which is why it ends with the installer itself. An
        // empty list starts the installer plainly.
        const QStringList wrapper =
            GetParam().twoSteps
                ? QStringList{QStringLiteral("env"), QStringLiteral("VANTLE_TEST_WITHOUT=exchange"), kInstaller}
                : QStringList{};
        // The inner scope ends the first process object before the second installer starts.
        InstallerProcess first(home.path(), {}, wrapper, pauseAt);
        const QString reached = pauseAt.isEmpty()
                                    ? QStringLiteral("[install] InstallStage.downloading 다운로드 중... 1.0MB/")
                                    : QStringLiteral("pause point ") + pauseAt;
        ASSERT_TRUE(waitUntil([&] { return logHas(reached); }, 60'000)) << log().join(QLatin1Char('\n')).toStdString();
        // No handler or destructor of the installer runs after this, so what is on disk now is all
        // the next run has to go by.
        first.killHard();
    }
    // Never lost: a whole bundle is in its place (old or new), or the old one waits
    // under its backup name.
    const QStringList afterKill = rootEntries();
    // Depending on the stage, the place holds 1.0.0, or 2.0.0 when killed after the swap, or
    // nothing with the old bundle waiting as the sole visible entry. The hidden staging folder is
    // not in this list and so does not upset the count of one.
    const bool oldKept = version() == QStringLiteral("1.0.0") || version() == QStringLiteral("2.0.0") ||
                         (afterKill.size() == 1 && afterKill[0].startsWith(QStringLiteral("Corvane.app_bak_")));
    EXPECT_TRUE(oldKept) << afterKill.join(QLatin1Char(' ')).toStdString();
    // Printed for whoever reads the test output; nothing is checked here.
    std::printf("[ left after kill at %s ] root: %s | cache: %s | updater: %s\n", GetParam().name,
                qPrintable(afterKill.join(QLatin1Char(' '))), qPrintable(cacheEntries().join(QLatin1Char(' '))),
                QFileInfo::exists(resolveUpdaterAppPathFor(home.path())) ? "present" : "absent");

    // Sends the second run to nginx again. For the cases with a pause point this writes back the
    // same bytes.
    writeFile(published.manifestPath, manifest);
    QFile::remove(home.file(QStringLiteral("corvane-started")));  // a run killed after the launch made it
    InstallerProcess second(home.path());
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")}) << "backups cleared";
    // What the killed run wrote down decides, not the names it left.
    if (afterKill.value(0).startsWith(QStringLiteral("Corvane.app_bak_"))) {
        // Expected when the backup was the first entry, meaning no Corvane.app stood before it. A
        // kill during the removal leaves both names, Corvane.app sorts first, and then there is
        // nothing to bring back.
        EXPECT_TRUE(logHas(QStringLiteral("[journal] 중단된 설치를 되돌림: 옛 번들을 되살림 → ") + kRoot +
                           QStringLiteral("/Corvane.app")));
    }
    EXPECT_TRUE(record().contains("\"version\":\"2.0.0\""));
    EXPECT_EQ(started(), QStringLiteral("started v2.0.0"));
    EXPECT_TRUE(QFileInfo(resolveUpdaterAppPathFor(home.path()) + QStringLiteral("/Contents/MacOS/VantleStore"))
                    .isExecutable());
    EXPECT_TRUE(cacheEntries().isEmpty())
        << "the killed run's temporaries are gone: " << cacheEntries().join(QLatin1Char(' ')).toStdString();
    // Hidden entries count here, so a half-made updater copy from the killed run would fail the
    // comparison.
    EXPECT_EQ(updaterFolderEntries(), QStringList{QStringLiteral("Updater.app")}) << "no unfinished copy is left";
}

// The cases follow the order of a run: download, unpacking, updater copy, placement, record,
// removal of the backup. The after-backup point needs twoSteps, because the one-step swap has no
// moment with the old bundle set aside and its place empty.
INSTANTIATE_TEST_SUITE_P(Stages, Interrupted,
                         ::testing::Values(Interruption{"download", ""}, Interruption{"extraction", "after-extract"},
                                           Interruption{"updaterCopy", "updater-copy"},
                                           Interruption{"afterBackup", "after-backup", true},
                                           Interruption{"afterExchange", "after-exchange"},
                                           Interruption{"recordWrite", "record-write"},
                                           Interruption{"duringRemoval", "during-removal"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- resource faults, each in a private mount namespace ---

class ResourceFault : public EndToEnd {
protected:
    // The probe comes before the base SetUp, so a machine without namespaces skips before anything
    // is built or published. GTEST_SKIP in SetUp also keeps the test body from running.
    void SetUp() override {
        if (run(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                            QStringLiteral("private"), QStringLiteral("true")}) != 0)
            GTEST_SKIP() << "no private mount namespaces here";
        EndToEnd::SetUp();
        preinstall(QStringLiteral("1.0.0"));
        // Taken right after the old version is in place, as the state that each failed run has to
        // leave behind.
        original = treeSnapshot(kRoot);
        published = release(sampleApp(QStringLiteral("2.0.0"), QStringLiteral("Corvane.app"), 3'000'000));
        // Made in advance because the tests mount a small volume on it, and a mount needs an
        // existing folder.
        QDir().mkpath(home.file(QStringLiteral(".vantle-store/cache")));
    }

    // Runs the installer after `setup` (shell lines run as root in the namespace).
    void runFaulted(const QString& setup, const QString& errorStart) {
        // "set -e" stops the script if a mount fails, so the installer cannot run without the
        // fault. "exec" puts the installer in the shell's place, so running() and terminate() act
        // on it and not on a waiting shell.
        const QString script = QStringLiteral("set -e; %1; exec '%2'").arg(setup, kInstaller);
        InstallerProcess installer(
            home.path(), {},
            {QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
             QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"), script});
        // Waits for any failure and checks the reason afterwards, so a wrong reason is reported at
        // once and not after a minute of waiting.
        ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("install/launch failed :: ")); }, 60'000))
            << installer.output().toStdString() << log().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(logHas(QStringLiteral("install/launch failed :: ") + errorStart))
            << log().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(installer.running());
        installer.terminate();
        EXPECT_EQ(installer.waitForExit(10'000), 1);
        // Read from outside the namespace. Where a test mounts a volume over the root, this
        // compares the folder underneath it.
        EXPECT_EQ(treeSnapshot(kRoot), original) << "the previous installation is byte-identical";
        EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(logHas(QStringLiteral("launchApp")));
    }

    QMap<QString, QByteArray> original;
    publish::Published published;
};

// The manifest gives the release's sizes: a volume too small is known before the download.
TEST_F(ResourceFault, TooLittleSpaceIsKnownBeforeTheDownload) {
    // One MiB of cache volume against an archive of about three million bytes, so the sizes in the
    // manifest already show that it cannot fit.
    runFaulted(
        QStringLiteral("mount -t tmpfs -o size=1m tmpfs '%1'").arg(home.file(QStringLiteral(".vantle-store/cache"))),
        QStringLiteral("State failure: 디스크 공간 부족: "));
    EXPECT_FALSE(logHas(QStringLiteral("download GET"))) << "no request for the archive";
}

// A manifest that understates the unpacked size (or a disk that other writers fill
// meanwhile): the write itself fails, and says why. The release is unpacked on the
// install root's volume, here a small one holding a copy of the installation.
TEST_F(ResourceFault, DiskFillsWhileUnpacking) {
    AppManifest manifest = parseManifest(readFile(published.manifestPath));
    // With an unpacked size of 0 the check before the download has nothing to object to, and the
    // run gets as far as writing files.
    manifest.platforms.front().second.unpackedSize = 0;
    writeFile(published.manifestPath, QByteArray::fromStdString(manifest.toJson().dump()));
    // Lies outside the root, because the mount hides the root's own content and the old
    // installation has to be copied back onto the new volume.
    const QString copy = work.file(QStringLiteral("root-copy"));
    // Two MiB is 2,097,152 bytes, less than the 3,000,000 of data.bin, so that file runs out of
    // space whatever else is unpacked first.
    runFaulted(
        QStringLiteral("cp -a '%1' '%2'; mount -t tmpfs -o size=2m tmpfs '%1'; cp -a '%2'/. '%1'").arg(kRoot, copy),
        QStringLiteral("Archive failure: Corvane.app/Contents/Resources/data.bin: cannot write: No space left on "
                       "device"));
}

// As for a standard account under /Applications: said before anything is downloaded.
TEST_F(ResourceFault, InstallRootCannotBeWrittenFailsBeforeTheDownload) {
    // Root ignores permission bits, so the root folder is made unwritable by a read-only mount.
    // Binding it onto itself limits this to the one folder, and the read-only flag is then set by
    // the remount.
    runFaulted(QStringLiteral("mount --bind '%1' '%1'; mount -o remount,bind,ro '%1'").arg(kRoot),
               QStringLiteral("State failure: 관리자 계정이 필요함: %1 에 설치할 권한이 없음 (Read-only file system)")
                   .arg(kRoot));
    EXPECT_FALSE(logHas(QStringLiteral("download GET"))) << "no request for the archive";
}

// A home on another volume (a second disk, a network home): the release is unpacked on
// the install root's volume, so the final move is still a rename.
TEST_F(ResourceFault, HomeOnAnotherVolume) {
    // Written out and not run through runFaulted, which expects a failure: this run has to succeed
    // with the cache on a volume of its own.
    const QString script = QStringLiteral("set -e; mount -t tmpfs -o size=64m tmpfs '%1'; exec '%2'")
                               .arg(home.file(QStringLiteral(".vantle-store/cache")), kInstaller);
    InstallerProcess installer(home.path(), {},
                               {QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    EXPECT_EQ(installer.waitForExit(), 0)
        << installer.output().toStdString() << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    // The root itself is not mounted over here, so the result of the run is visible from the test.
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
    EXPECT_TRUE(logHas(QStringLiteral("extract ")));
}

// sudo keeping the user's HOME: the run refuses before it writes anything there, so the
// user's own runs keep working.
TEST_F(EndToEnd, RootWithAnotherUsersHomeRefusesAndLeavesItAlone) {
    // Giving the home to another user needs root, and so does the situation under test, an
    // installer running as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    release(sampleApp(QStringLiteral("2.0.0")));
    ASSERT_EQ(::chown(QFile::encodeName(home.path()).constData(), 60101, 60101), 0);
    // Taken after the change of owner, so the comparison at the end covers just what the installer
    // did.
    const auto before = treeSnapshot(home.path());
    InstallerProcess installer(home.path());
    QByteArray output;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Read from the process output and not from the log, since a log entry in the home
            // would already break the rule being tested. The text is gathered over the polls, so a
            // message split between two reads is still found.
            output += installer.output();
            return output.contains("install/launch failed :: ");
        },
        60'000))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("install/launch failed :: State failure: root 로 실행 중인데 HOME(%1)이 "
                                               "다른 사용자(uid 60101)의 것임")
                                    .arg(home.path())
                                    .toUtf8()))
        << output.toStdString();
    EXPECT_FALSE(output.contains("manifest GET")) << "refused before any request";
    installer.terminate();
    EXPECT_EQ(installer.waitForExit(10'000), 1);
    EXPECT_EQ(treeSnapshot(home.path()), before) << "nothing written in the user's home";
    // SetUp removed the root, so its absence shows that the refusal came before anything was made
    // there either.
    EXPECT_FALSE(QFileInfo::exists(kRoot));
}

// --- one installer at a time ---

TEST_F(EndToEnd, SecondInstallerWaitsVisiblyAndAKilledHolderBlocksNobody) {
    preinstall(QStringLiteral("1.0.0"));
    release(sampleApp(QStringLiteral("2.0.0")));
    InstallerProcess first(home.path(), {}, {}, QStringLiteral("after-extract"));  // holds the lock, stopped for good
    ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("pause point after-extract")); }, 60'000));
    // The line names the holder's pid, so the test sees that the waiter found the right process
    // and not just some lock.
    const QString waiting = QStringLiteral("[lock] 다른 설치가 진행 중 (pid %1) — 끝나기를 기다림").arg(first.pid());

    // Closed while it waits: exits 1 having touched nothing.
    const auto rootBefore = treeSnapshot(kRoot);
    // Nothing was recorded so far, and closing the waiting run must not change that.
    const QByteArray recordBefore = record();
    {
        // Scoped so that this installer is gone before the next waiter starts.
        InstallerProcess impatient(home.path());
        ASSERT_TRUE(waitUntil([&] { return logHas(waiting); }, 60'000)) << log().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(logHas(
            QStringLiteral("[install] InstallStage.waitingForOtherInstall 다른 설치가 끝나기를 기다리는 중...")));
        impatient.terminate();
        EXPECT_EQ(impatient.waitForExit(20'000), 1);
    }
    EXPECT_EQ(treeSnapshot(kRoot), rootBefore);
    EXPECT_EQ(record(), recordBefore);

    // The holder killed hard: the kernel drops its locks and the waiter goes on, clearing
    // the folder the killed run was unpacking into.
    const int waitsBefore = int(log().filter(waiting).size());
    InstallerProcess patient(home.path());
    ASSERT_TRUE(waitUntil([&] { return log().filter(waiting).size() > waitsBefore; }, 60'000));
    // Killed only after the second one is known to wait, so that it passes from waiting to working
    // and does not simply find the lock free.
    first.killHard();
    EXPECT_EQ(patient.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    // The prefix leaves the end of the folder's name open.
    EXPECT_TRUE(logHas(QStringLiteral("[staging] 이전 실행이 남긴 임시 폴더 제거 → ") + kRoot +
                       QStringLiteral("/.corvane-staging-")));
    EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
}

// Another user's run (another home, so not held back by the first one's lock) waits for
// the shared root: an update in flight there keeps its backup until it is finished or dead.
TEST_F(EndToEnd, AnotherUsersRunLeavesAnUpdateInFlightAlone) {
    preinstall(QStringLiteral("1.0.0"));
    release(sampleApp(QStringLiteral("2.0.0")));
    InstallerProcess first(home.path(), {}, kTwoSteps, QStringLiteral("after-backup"));  // stopped for good
    ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("pause point after-backup")); }, 60'000));
    const QStringList inFlight = rootEntries();
    // The old bundle has been renamed and the new one is not yet in place. Its staging folder is
    // hidden, so the backup is the one visible entry.
    ASSERT_EQ(inFlight.size(), 1);
    ASSERT_TRUE(inFlight.front().startsWith(QStringLiteral("Corvane.app_bak_")));

    // A separate home means separate logs and records, so the two runs meet at the install root
    // alone.
    ScratchDir otherHome;
    InstallerProcess second(otherHome.path());
    const QString waiting = QStringLiteral("[lock] 다른 설치가 진행 중 (pid %1) — 끝나기를 기다림").arg(first.pid());
    ASSERT_TRUE(waitUntil([&] { return logEntriesOf(otherHome.path()).contains(waiting); }, 60'000))
        << logEntriesOf(otherHome.path()).join(QLatin1Char('\n')).toStdString();
    // Half a second for the second run to do harm if it did not really wait, such as clearing the
    // backup as a leftover.
    spin(500ms);
    EXPECT_EQ(rootEntries(), inFlight) << "the backup stays while its run lives";

    // Dead, it leaves the backup to recover: the waiting run puts it back, then updates.
    first.killHard();
    // Exit 0 means that a run from another home was able to take up what the killed one left in
    // the root.
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
}

// Two administrators (ids only, in a shared group, as the admin group shares
// /Applications): each replaces and removes what the other installed.
TEST_F(EndToEnd, TwoAdministratorsUpdateEachOthersInstallation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    // A bare group id; no such group or user has to exist on the machine, as the kernel compares
    // numbers.
    constexpr unsigned kAdmins = 60200;
    const QByteArray parent = QFile::encodeName(QFileInfo(kRoot).path());
    QDir().mkpath(QFileInfo(kRoot).path());
    // The parent of the root gets the shared group and group write, so either user can create and
    // rename entries in it without owning it.
    ASSERT_EQ(::chown(parent.constData(), 0, kAdmins), 0);
    ASSERT_EQ(::chmod(parent.constData(), 0775), 0);
    // A shared_ptr with a null pointer still runs its deleter, so this puts owner and mode back
    // when the test ends, also when an ASSERT returns early.
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        (void)::chown(parent.constData(), 0, 0);
        (void)::chmod(parent.constData(), 0755);
    });
    ScratchDir secondHome;
    struct Admin {
        unsigned uid;
        QString home;
    };
    const Admin first{60101, home.path()}, second{60102, secondHome.path()};
    // Publishes a version, gives the home to the user and runs the installer as that user. An
    // ASSERT in here leaves the lambda and not the test.
    const auto install = [&](const Admin& admin, const QString& version) {
        release(sampleApp(version));
        ASSERT_EQ(::chown(QFile::encodeName(admin.home).constData(), admin.uid, admin.uid), 0);
        // setpriv sets user, group and extra groups, then becomes the installer. The shared group
        // is the user's sole way into the root's parent.
        InstallerProcess installer(
            admin.home, {},
            {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(admin.uid),
             QStringLiteral("--regid=%1").arg(admin.uid), QStringLiteral("--groups=%1").arg(kAdmins), kInstaller});
        EXPECT_EQ(installer.waitForExit(), 0)
            << "uid " << admin.uid << "\n"
            << installer.output().toStdString() << logEntriesOf(admin.home).join(QLatin1Char('\n')).toStdString();
        // The parameter hides the member function of the same name, hence this->.
        EXPECT_EQ(this->version(), version);
        EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")}) << "no backup left behind";
    };
    install(first, QStringLiteral("1.0.0"));
    struct stat info {};
    ::stat(QFile::encodeName(kRoot).constData(), &info);
    // The first user's own group is 60101, so seeing 60200 here means that the root took the
    // shared group from its parent or from the installer and not from the user who made it.
    EXPECT_EQ(info.st_gid, kAdmins);
    // Masked with 07777, so a setuid, setgid or sticky bit would show as a difference too.
    EXPECT_EQ(info.st_mode & 07777, 0775u) << std::oct << (info.st_mode & 07777);
    // The second user replaces a bundle owned by the first, and then the first one replaces the
    // second's. Both directions have to work without leaving a backup.
    install(second, QStringLiteral("2.0.0"));
    install(first, QStringLiteral("3.0.0"));
}

// Installers started together, several times over (a double double-click, the updater
// starting while the user runs the installer): each pair shares a home; in the end
// there is one bundle, one whole updater copy (never nested), and nothing in the cache.
TEST_F(EndToEnd, InstallersStartedTogetherTakeTurns) {
    preinstall(QStringLiteral("1.0.0"));
    release(sampleApp(QStringLiteral("2.0.0"), QStringLiteral("Corvane.app"), 2'000'000));
    // Checked before a round starts: on a slow machine later rounds are dropped, but a round that
    // has begun is finished.
    QDeadlineTimer deadline(std::chrono::minutes(3));
    for (int round = 0; round < 3 && !deadline.hasExpired(); ++round) {
        // Round 0 installs the padded 2.0.0 published above; rounds 1 and 2 publish 2.0.1 and
        // 2.0.2, so there is something to update each time.
        if (round > 0) release(sampleApp(QStringLiteral("2.0.%1").arg(round)));
        std::vector<std::unique_ptr<InstallerProcess>> installers;
        // All three are started before any is waited for, so they really compete for the lock.
        // Those that come later should find the version current and still end with 0.
        for (int i = 0; i < 3; ++i) installers.push_back(std::make_unique<InstallerProcess>(home.path()));
        for (auto& installer : installers) EXPECT_EQ(installer->waitForExit(), 0) << "round " << round;
        EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")}) << "round " << round;
        EXPECT_EQ(version(), round == 0 ? QStringLiteral("2.0.0") : QStringLiteral("2.0.%1").arg(round));
        EXPECT_EQ(updaterFolderEntries(), QStringList{QStringLiteral("Updater.app")}) << "round " << round;
        // Copying a bundle onto an existing folder can put it inside that folder, which is what
        // two updater copies at the same time could lead to.
        EXPECT_FALSE(QFileInfo::exists(resolveUpdaterAppPathFor(home.path()) + QStringLiteral("/VantleStore.app")))
            << "never nested";
        EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(QLatin1Char(' ')).toStdString();
    }
    EXPECT_FALSE(logHas(QStringLiteral("install/launch failed")));
}

// Killed while extracting: nothing goes on writing into the staging folder afterwards.
TEST_F(EndToEnd, NothingWritesOnAfterARunKilledDuringExtraction) {
    // Many small files keep the extraction busy long enough to be caught at work.
    const QString bundle = sampleApp(QStringLiteral("2.0.0"));
    // Written before release(), so the files are part of the archive.
    for (int i = 0; i < 6000; ++i)
        writeFile(bundle + QStringLiteral("/Contents/Resources/f%1.txt").arg(i), QByteArray::number(i));
    release(bundle);
    InstallerProcess installer(home.path());
    // The entry marks the beginning of the unpacking, so the kill comes while files are still
    // being written.
    ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("extract ")); }, 60'000));
    installer.killHard();
    const auto count = [&] {
        int n = 0;
        // Goes through subfolders and hidden entries, because the staging folder's name begins
        // with a dot.
        QDirIterator it(kRoot, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) n += !it.next().isEmpty();
        return n;
    };
    const int atKill = count();
    // The staging folder alone counts as 1, so more than that means that unpacking was under way.
    EXPECT_GT(atKill, 1) << "killed while unpacking";
    // One second is ample for a surviving thread or child process to add another file.
    spin(1000ms);
    EXPECT_EQ(count(), atKill) << "no worker or child outlived the run";
}

// An updater copy from a newer installer is not replaced by this older one.
TEST_F(EndToEnd, ANewerUpdaterCopyIsKept) {
    release(sampleApp(QStringLiteral("2.0.0")));
    const QString updater = resolveUpdaterAppPathFor(home.path());
    // A version far above that of any real installer, placed where the updater copy goes.
    makeBundle(updater, QStringLiteral("999.0.0"), QStringLiteral("VantleStore"));
    InstallerProcess installer(home.path());
    EXPECT_EQ(installer.waitForExit(), 0);
    // Keeping the newer updater must not hold back the app's own installation.
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    EXPECT_TRUE(logHas(QStringLiteral("[updater] 더 새로운 Updater 사본을 유지 (사본 999.0.0, 이 인스톨러 ")))
        << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(readInstalledVersion(updater), QStringLiteral("999.0.0"));
}

// --- signed releases ---

TEST_F(EndToEnd, KeylessBuildInstallsAnUnsignedReleaseAsBefore) {
    if (signing()) GTEST_SKIP() << "this build checks release signatures";
    const auto published = release(sampleApp(QStringLiteral("2.0.0")));
    // The search covers signatureV2 too, since it contains the word.
    ASSERT_FALSE(readFile(published.manifestPath).contains("signature"));
    InstallerProcess installer(home.path());
    EXPECT_EQ(installer.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    EXPECT_FALSE(logHas(QStringLiteral("[signature]")));
}

// The bucket is an S3 store's, fronted by TLS as a CDN would: what the publisher put
// there is what installs.
class FromObjectStorage : public EndToEnd {
protected:
    // Replaces the suite setup of the base: nginx fronts a local S3 store here and not a folder,
    // on the same port, so the build's base URL still leads to it. Without the store's server
    // program, store stays null and SetUp skips.
    static void SetUpTestSuite() {
        bucketDir = new ScratchDir;
        if (!LoopbackS3::available()) return;
        store = new LoopbackS3(false);
        store->createBucket(QStringLiteral("releases"), true);
        nginx = new NginxBucket(store->endpoint() + QStringLiteral("/releases/"), quint16(VANTLE_TEST_PORT));
    }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
        delete store;
        store = nullptr;
        delete bucketDir;
    }
    // The credentials are exported before the body runs, because publish::publish works in this
    // process and its options carry none.
    void SetUp() override {
        if (!store) GTEST_SKIP() << "moto_server is not installed";
        EndToEnd::SetUp();
        store->exportCredentials();
    }

    static inline LoopbackS3* store = nullptr;
};

TEST_F(FromObjectStorage, PublishedReleaseInstallsAndUpdates) {
    // The second pass finds 2.0.0 installed by the first, so it tests an update from the same
    // bucket.
    for (const char* release : {"2.0.0", "2.1.0"}) {
        publish::PublishOptions options;
        options.bundle = sampleApp(QString::fromLatin1(release));
        options.bucket = QStringLiteral("s3://releases");
        options.bucketOptions.endpoint = store->endpoint();
        options.id = kBuilt.appId;
        options.platform = kBuilt.platformKey;
        options.baseUrl = kBuilt.manifestBaseUrl;
        options.name = QStringLiteral("Corvane");
        if (signing()) options.signingKey = QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key");
        publish::publish(options);
        InstallerProcess installer(home.path());
        EXPECT_EQ(installer.waitForExit(), 0) << installer.output().toStdString();
        EXPECT_EQ(version(), QString::fromLatin1(release));
    }
    EXPECT_TRUE(started().endsWith(QStringLiteral("started v2.1.0")));
}

class SignedRelease : public EndToEnd {
protected:
    void SetUp() override {
        // Tested before the base SetUp, so a keyless build skips without preparing anything.
        // TamperedRelease inherits this.
        if (!signing()) GTEST_SKIP() << "this build checks no release signatures";
        EndToEnd::SetUp();
    }
};

TEST_F(SignedRelease, EachBuiltInKeyInstallsTheReleaseItSigned) {
    release(sampleApp(QStringLiteral("2.0.0")), QStringLiteral("Corvane"),
            QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key"));
    InstallerProcess first(home.path());
    EXPECT_EQ(first.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    // The numbers are the key's place among those built in: a.key is the first of two and b.key
    // the second.
    EXPECT_TRUE(logHas(QStringLiteral("[signature] 릴리스 서명 확인 (키 1/2)")));
    // A rotation: the new key's publish trusts the old key's live release.
    const QString oldKey = publish::SigningKey(QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key")).publicKey();
    // The live release was signed with a.key and this one is signed with b.key, so the publisher
    // has to be told to accept the old key.
    release(sampleApp(QStringLiteral("3.0.0")), QStringLiteral("Corvane"), QStringLiteral(VANTLE_TEST_KEY_DIR "/b.key"),
            [&oldKey](publish::PublishOptions& options) { options.trustedKeys = {oldKey}; });
    InstallerProcess second(home.path());
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("3.0.0"));
    EXPECT_TRUE(logHas(QStringLiteral("[signature] 릴리스 서명 확인 (키 2/2)")));
}

// What a publisher that signed without verifying made of a bucket writer's release: their
// unsigned 2.0.1 kept as the previous release of a staged 3.0.0, every text of 3.0.0 signed
// by the release key. A keyed installer outside the share never runs it.
TEST_F(SignedRelease, APreviousReleaseItsKeyNeverSignedIsNeverRun) {
    // release() fills in the key in a signing build and the callback clears it again, which gives
    // a release without a signature.
    release(sampleApp(QStringLiteral("2.0.1")), QStringLiteral("Corvane"), QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key"),
            [](publish::PublishOptions& options) { options.signingKey.reset(); });
    const QString manifestPath =
        bucketDir->file(kBuilt.appId + QStringLiteral("/manifest.") + kBuilt.platformKey + QStringLiteral(".json"));
    // Read before the next publish writes over the same manifest.
    const AppManifest planted = parseManifest(readFile(manifestPath));
    release(sampleApp(QStringLiteral("3.0.0")));
    AppManifest laundered = parseManifest(readFile(manifestPath));
    PlatformAsset& asset = laundered.platforms.front().second;
    auto previous = std::make_shared<PreviousRelease>();
    previous->version = planted.latestVersion;
    // The asset is present, as the release just published was for this platform. It is copied as
    // it stands, without a signature.
    previous->asset = *planted.assetFor(kBuilt.platformKey);
    asset.previous = previous;
    // At 0 % the installer is outside the share, so it turns to the previous release, which is the
    // one under test.
    asset.rolloutPercent = 0;
    // Signed after the edits, so the outer release is valid and the refusal must come from
    // checking the previous release's own signature.
    publish::signAsset(publish::SigningKey(QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key")), laundered, kBuilt.platformKey,
                       asset);
    writeFile(manifestPath, QByteArray::fromStdString(laundered.toJson().dump()));

    expectErrorOnScreen(
        "unsigned-previous",
        QStringLiteral("State failure: 릴리스 서명 검증 실패: 이전 릴리스 2.0.1 의 서명이 없거나 맞지 않음"));
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("corvane-started")))) << "nothing ran";
    // Nothing was installed before, so no bundle may exist after the refusal.
    EXPECT_FALSE(QFileInfo::exists(kRoot + QStringLiteral("/Corvane.app")));
}

// Rollback: with 2.0.0 installed, the bucket serves the old signed 1.0.0 release again.
// The refusal shows as any failure; a release signed as a downgrade is installed.
TEST_F(SignedRelease, RollbackIsRefusedUnlessTheReleaseAllowsIt) {
    const QString manifestPath =
        bucketDir->file(kBuilt.appId + QStringLiteral("/manifest.") + kBuilt.platformKey + QStringLiteral(".json"));
    release(sampleApp(QStringLiteral("1.0.0")));
    // A validly signed manifest, kept to be served again after 2.0.0 is installed. Its signature
    // still holds, so the refusal has to rest on the version.
    const QByteArray oldManifest = readFile(manifestPath);
    release(sampleApp(QStringLiteral("2.0.0")));
    InstallerProcess first(home.path());
    ASSERT_EQ(first.waitForExit(), 0);
    ASSERT_EQ(started(), QStringLiteral("started v2.0.0"));
    // The first launch made this marker. Removed, it can show below that the refused run launched
    // nothing.
    QFile::remove(home.file(QStringLiteral("corvane-started")));
    const QByteArray recorded = record();
    const QMap<QString, QByteArray> before = treeSnapshot(kRoot);

    // The bucket serves the old signed release again (the publisher itself refuses to).
    writeFile(manifestPath, oldManifest);
    expectErrorOnScreen("rollback", QStringLiteral("State failure: 릴리스 다운그레이드 거부: 설치된 버전 2.0.0 보다 "
                                                   "낮은 1.0.0 (서명된 허용 없음)"));
    EXPECT_EQ(treeSnapshot(kRoot), before);
    EXPECT_EQ(record(), recorded);
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("corvane-started")))) << "nothing launched";
    EXPECT_TRUE(cacheEntries().isEmpty());

    // The release engineer rolls back on purpose, from the bucket as they left it (2.0.0
    // published): the allowance is signed to replace at most that.
    release(sampleApp(QStringLiteral("2.0.0")));
    // Filled in by hand: unlike release() it does not set force, so the publisher's own rules
    // apply and allowDowngrade is what lets 1.0.0 replace 2.0.0.
    publish::PublishOptions options;
    options.bundle = sampleApp(QStringLiteral("1.0.0"));
    options.bucket = bucketDir->path();
    options.id = kBuilt.appId;
    options.platform = kBuilt.platformKey;
    options.baseUrl = kBuilt.manifestBaseUrl;
    options.allowDowngrade = true;
    options.signingKey = QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key");
    publish::publish(options);
    InstallerProcess allowed(home.path());
    EXPECT_EQ(allowed.waitForExit(), 0);
    // The installer follows the signed allowance and goes back, although the installed version is
    // higher.
    EXPECT_EQ(version(), QStringLiteral("1.0.0"));
    EXPECT_TRUE(logHas(QStringLiteral("[downgrade] 서명된 허용에 따라 2.0.0 → 1.0.0")));
}

// A bucket writer's edits of a signed release; each must be refused before the download.
// Staged rollout, the real program against the real bucket: published to nobody, the
// machine keeps 1.0.0; widened to everyone without uploading anything, it updates.
TEST_F(EndToEnd, ARolloutWidenedFromNobodyToEveryone) {
    release(sampleApp(QStringLiteral("1.0.0")));
    InstallerProcess first(home.path());
    ASSERT_EQ(first.waitForExit(), 0);
    const QString key = QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key");
    // Published with a rollout of 0, so the release is in the bucket but no machine belongs to its
    // share.
    release(sampleApp(QStringLiteral("2.0.0")), QStringLiteral("Corvane"), key,
            [](publish::PublishOptions& options) { options.rollout = 0; });
    InstallerProcess outside(home.path());
    // Being outside the share is no failure: the installed version is launched and the status is
    // 0.
    EXPECT_EQ(outside.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("1.0.0"));
    EXPECT_TRUE(logHas(QStringLiteral("[rollout] 설치된 1.0.0 을 그대로 실행함")));
    // Filled by position, so the order of the members matters: bucket, id and platform first, the
    // new percentage 100 after an empty string, then the key, which is given in a signing build
    // only.
    const publish::RolloutOptions widen{bucketDir->path(),
                                        kBuilt.appId,
                                        kBuilt.platformKey,
                                        QString(),
                                        100,
                                        signing() ? std::optional(key) : std::nullopt,
                                        {}};
    publish::setRollout(widen);
    InstallerProcess everyone(home.path());
    EXPECT_EQ(everyone.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
}

// A halt, the real program against the real bucket: a release at 100 % halted serves the
// previous one (signed) to a machine that has not taken it, while one that took it keeps
// it; resumed, the release reaches everyone again.
TEST_F(EndToEnd, AHaltServesThePreviousReleaseOnlyToMachinesThatHaveNotTakenIt) {
    const QString key = QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key");
    // Published first so that 2.0.0 has a release before it for the halt to serve.
    release(sampleApp(QStringLiteral("1.0.0")));
    release(sampleApp(QStringLiteral("2.0.0")));
    publish::RolloutOptions where;
    where.bucket = bucketDir->path();
    where.id = kBuilt.appId;
    where.platform = kBuilt.platformKey;
    if (signing()) where.signingKey = key;
    InstallerProcess took(home.path());
    // This machine takes 2.0.0 before the halt, which is what sets it apart from the newcomer
    // below.
    ASSERT_EQ(took.waitForExit(), 0);
    ASSERT_EQ(version(), QStringLiteral("2.0.0"));
    publish::halt(where);
    InstallerProcess keeps(home.path());
    EXPECT_EQ(keeps.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("2.0.0")) << "a halt is not a rollback";

    // A machine with nothing installed yet gets the previous release.
    removeTree(kRoot);
    // A new home together with the emptied root, so neither an installed bundle nor a record of
    // 2.0.0 is in reach.
    ScratchDir fresh;
    InstallerProcess newcomer(fresh.path());
    EXPECT_EQ(newcomer.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("1.0.0"));
    EXPECT_TRUE(logEntriesOf(fresh.path()).contains(QStringLiteral("[rollout] 이전 릴리스 1.0.0 을 설치함")))
        << logEntriesOf(fresh.path()).join(QLatin1Char('\n')).toStdString();

    publish::ResumeOptions resume;
    resume.where = where;
    // No stored percentage stands for everyone, so the result is compared with nullopt and not
    // with 100.
    EXPECT_EQ(publish::resume(resume).after.rolloutPercent, std::nullopt) << "back at 100 %";
    // Uses the newcomer's home again, so this run is an update from the 1.0.0 it was given during
    // the halt.
    InstallerProcess resumed(fresh.path());
    EXPECT_EQ(resumed.waitForExit(), 0);
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
}

// A release that needs a newer macOS than this one, with nothing installed: said on screen.
TEST_F(EndToEnd, AReleaseTooNewForThisMacIsRefusedOnScreen) {
    const QString bundle = sampleApp(QStringLiteral("2.0.0"));
    // The key is put in before </dict>. The replacement touches every </dict> in the text, so the
    // plist must hold a single dictionary.
    writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
              plistWithVersion(QStringLiteral("2.0.0"), QStringLiteral("Corvane"))
                  .replace(QStringLiteral("</dict>"),
                           QStringLiteral("\t<key>LSMinimumSystemVersion</key>\n\t<string>99.0</string>\n</dict>"))
                  .toUtf8());
    release(bundle);
    // Set before the installer starts, so that it takes 14.0 for the system's version. The release
    // asks for 99.0, which is higher.
    const EnvGuard system("VANTLE_TEST_SYSTEM_VERSION", QByteArray("14.0"));
    expectErrorOnScreen("system-too-old", QStringLiteral("State failure: macOS 99.0 이상이 필요함 (이 Mac: 14.0)"));
    EXPECT_FALSE(QFileInfo::exists(kRoot + QStringLiteral("/Corvane.app")));
}

struct Tampering {
    // The test's name suffix. One name, SignedByAKeyNotBuiltIn, also makes the test sign with a
    // freshly generated key.
    const char* name;
    // Gets the whole manifest and the macos asset within it, so an edit can reach either. A plain
    // function pointer, so the lambdas below cannot capture anything.
    void (*tamper)(Json& manifest, Json& asset);
    // Start of the text that must follow the common words about the failed signature check.
    const char* reason;
};

class TamperedRelease : public SignedRelease, public ::testing::WithParamInterface<Tampering> {};

TEST_P(TamperedRelease, IsRefusedAndTheOldInstallationStays) {
    preinstall(QStringLiteral("1.0.0"));
    const QMap<QString, QByteArray> before = treeSnapshot(kRoot);
    ScratchDir otherKey;
    // In this case the manifest itself is left alone: it is intact and properly signed, but with a
    // key the build does not hold.
    const bool foreign = QByteArray(GetParam().name) == "SignedByAKeyNotBuiltIn";
    const auto published = release(
        sampleApp(QStringLiteral("2.0.0")), QStringLiteral("Corvane"),
        foreign ? publish::generateSigningKey(otherKey.path()).path : QStringLiteral(VANTLE_TEST_KEY_DIR "/a.key"));
    Json manifest = parseJsonObject(readFile(published.manifestPath), "the manifest");
    // The asset is a reference into the manifest, so edits to it are part of what is written back.
    GetParam().tamper(manifest, manifest["platforms"]["macos"]);
    writeFile(published.manifestPath, QByteArray::fromStdString(manifest.dump()));

    InstallerProcess installer(home.path());
    const QString failure = QStringLiteral("install/launch failed :: State failure: 릴리스 서명 검증 실패: ");
    // Waits for any failure, then compares the reason, so a refusal on other grounds is told apart
    // from no refusal.
    ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("install/launch failed :: ")); }, 60'000))
        << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logHas(failure + QString::fromUtf8(GetParam().reason))) << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(logHas(QStringLiteral("download GET "))) << "refused before the archive is asked for";
    EXPECT_TRUE(installer.running()) << "the error stays on screen";
    installer.terminate();
    EXPECT_EQ(installer.waitForExit(10'000), 1);
    EXPECT_EQ(treeSnapshot(kRoot), before) << "the old installation is byte-identical";
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("corvane-started")))) << "nothing launched";
    EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(QLatin1Char(' ')).toStdString();
}

// Two kinds of outcome: a field that is absent or malformed is named in the reason, while a
// changed value makes the signature fit none of the keys. Name, size and version are therefore all
// under the signature.
INSTANTIATE_TEST_SUITE_P(
    Edits, TamperedRelease,
    ::testing::Values(
        Tampering{"SignedByAKeyNotBuiltIn", [](Json&, Json&) {}, "어떤 신뢰 키로도 확인되지 않는 서명"},
        Tampering{"SignatureRemoved", [](Json&, Json& asset) { asset.erase("signatureV2"); },
                  "manifest 에 signatureV2 없음"},
        Tampering{"FlippedBit",
                  [](Json&, Json& asset) {
                      // Decoded, changed by one bit and encoded again, so the text stays valid
                      // base64 of the same length and reaches the signature check.
                      // MalformedSignature covers the step before it.
                      QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(asset["signatureV2"]));
                      signature[10] = char(signature[10] ^ 0x04);
                      asset["signatureV2"] = signature.toBase64().toStdString();
                  },
                  "어떤 신뢰 키로도 확인되지 않는 서명"},
        Tampering{"NameLeavesTheInstallRoot", [](Json& manifest, Json&) { manifest["name"] = "../../../planted/Evil"; },
                  "어떤 신뢰 키로도 확인되지 않는 서명"},
        Tampering{"SizeChanged", [](Json&, Json& asset) { asset["size"] = 1 << 30; },
                  "어떤 신뢰 키로도 확인되지 않는 서명"},
        Tampering{"VersionChangedAfterSigning", [](Json& manifest, Json&) { manifest["latestVersion"] = "2.0.1"; },
                  "어떤 신뢰 키로도 확인되지 않는 서명"},
        Tampering{"DigestRemoved", [](Json&, Json& asset) { asset.erase("sha256"); }, "manifest 에 sha256 없음"},
        Tampering{"MalformedSignature", [](Json&, Json& asset) { asset["signatureV2"] = "not base64!"; },
                  "signature 형식 오류"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- updates by delta: the real program against nginx ---

class DeltaEndToEnd : public EndToEnd {
protected:
    // The sample app with forty resources of incompressible bytes and a framework's links,
    // so that a few changed files are a small part of the archive.
    QString resourcefulApp(const QString& version, const std::function<void(const QString& bundle)>& change = {}) {
        const QString bundle = sampleApp(version);
        // The seed depends on the index and not on the version, so the same file has the same
        // bytes in 1.0.0 and 2.0.0 while all forty differ from each other.
        for (int i = 0; i < 40; ++i) writeFile(resource(bundle, i), noise(32 * 1024, quint32(i + 1)));
        const QString kit = bundle + QStringLiteral("/Contents/Frameworks/Kit.framework");
        writeFile(kit + QStringLiteral("/Versions/A/Kit"), "kit");
        // Relative links, so they stay valid wherever the bundle is moved. symlink fails if the
        // name exists, so a version can be built once per test.
        EXPECT_EQ(::symlink("A", QFile::encodeName(kit + QStringLiteral("/Versions/Current")).constData()), 0);
        EXPECT_EQ(::symlink("Versions/Current/Kit", QFile::encodeName(kit + QStringLiteral("/Kit")).constData()), 0);
        // Runs on the finished bundle, so it can change, remove or move what was made above.
        if (change) change(bundle);
        return bundle;
    }

    // Two digits with a leading zero: 3 gives r03.bin and 99 gives r99.bin.
    static QString resource(const QString& bundle, int i) {
        return bundle + QStringLiteral("/Contents/Resources/r%1.bin").arg(i, 2, 10, QLatin1Char('0'));
    }

    // 2.0.0 changes one resource, removes one, adds one and moves one.
    static void nextRelease(const QString& bundle) {
        writeFile(resource(bundle, 3), "changed in 2.0.0");
        QFile::remove(resource(bundle, 7));
        writeFile(resource(bundle, 99), "new in 2.0.0");
        // Made first, because a rename does not create the folder it moves into.
        QDir().mkpath(bundle + QStringLiteral("/Contents/Resources/moved"));
        QFile::rename(resource(bundle, 5), bundle + QStringLiteral("/Contents/Resources/moved/r05.bin"));
    }

    // Status and body length of each request for the archive nginx served since `from`.
    std::vector<std::pair<int, qint64>> archiveRequests(const QString& archive, qint64 from) const {
        // Takes the path, the status and the number of body bytes from a line of nginx's access
        // log.
        static const QRegularExpression line(QStringLiteral("\"GET ([^ ]+) HTTP/[0-9.]+\" (\\d+) (\\d+)"));
        std::vector<std::pair<int, qint64>> requests;
        // Skips what was logged before the run under test, so requests of earlier runs do not
        // count.
        const QByteArray text = readFile(nginx->accessLog()).mid(from);
        for (const QString& entry : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = line.match(entry);
            // Compared by file name alone, with a slash before it so that a longer name with the
            // same ending does not match.
            if (match.hasMatch() && match.captured(1).endsWith(QLatin1Char('/') + QFileInfo(archive).fileName()))
                requests.emplace_back(match.captured(2).toInt(), match.captured(3).toLongLong());
        }
        return requests;
    }
    // Taken before a run and passed to archiveRequests as the place to start reading.
    qint64 accessLogSize() const { return QFileInfo(nginx->accessLog()).size(); }
};

TEST_F(DeltaEndToEnd, UpdateFetchesOnlyChangedFilesAndEqualsAFreshInstall) {
    release(resourcefulApp(QStringLiteral("1.0.0")));
    {
        InstallerProcess first(home.path());
        ASSERT_EQ(first.waitForExit(), 0);
    }
    const auto published = release(resourcefulApp(QStringLiteral("2.0.0"), nextRelease));
    // A file changed on this machine is fetched again too.
    writeFile(resource(kRoot + QStringLiteral("/Corvane.app"), 10), "changed by hand");
    // Noted just before the update, so the first installation's full download stays out of the
    // sum.
    const qint64 logFrom = accessLogSize();
    {
        InstallerProcess second(home.path());
        ASSERT_EQ(second.waitForExit(), 0);
    }
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 트리 확인: 파일 목록과 같음")))
        << log().join(QLatin1Char('\n')).toStdString();
    // Info.plist and the program (it names its version) by patch against 1.0.0's; r03 (all
    // new bytes), r99 and the one changed by hand (no longer the patch's base) from the archive.
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 파일 43개 중 38개는 설치된 번들에서, 3개는 아카이브에서")))
        << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logHas(QStringLiteral("[patch] 파일 2개는 패치로")));
    // 2.0.0 has 43 files: 40 resources, as one went and one came, with Info.plist, the program and
    // Kit. Without the two patched and the three fetched, 38 are left, and the moved r05 is among
    // them because its content is still in the installed bundle.
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 트리 확인: 파일 목록과 같음 (복제 0개, 복사 38개, 패치 2개, 받음 3개")));
    qint64 served = 0;
    const auto requests = archiveRequests(published.archivePath, logFrom);
    for (const auto& [status, bytes] : requests) {
        // 206 is the answer to a range request; a 200 would mean that the whole archive was sent.
        EXPECT_EQ(status, 206);
        served += bytes;
    }
    // Keeps the loop above from passing merely because no request was found in the log.
    EXPECT_FALSE(requests.empty());
    // Less than a quarter of the archive. Forty files of 32 KiB that do not compress make it over
    // 1.3 million bytes, while of the fetched files only one is 32 KiB and the others are short
    // texts.
    EXPECT_LT(served * 4, QFileInfo(published.archivePath).size()) << served;
    // Kept to compare with the fresh installation below, which must not differ from the updated
    // tree, links and all that the listing covers.
    const QMap<QString, QString> byDelta = treeListing(kRoot + QStringLiteral("/Corvane.app"));
    EXPECT_TRUE(started().endsWith(QStringLiteral("started v2.0.0"))) << started().toStdString();

    // The same release installed afresh is the same tree.
    removeTree(kRoot);
    // With the bundle and the record both gone, the third run has nothing to build a delta on and
    // must install in full.
    QFile::remove(home.file(QStringLiteral(".vantle-store/installed/corvane.json")));
    {
        InstallerProcess third(home.path());
        ASSERT_EQ(third.waitForExit(), 0);
    }
    EXPECT_EQ(treeListing(kRoot + QStringLiteral("/Corvane.app")), byDelta);
}

TEST_F(DeltaEndToEnd, KilledMidwayLeavesTheOldBundleAndTheNextRunFinishes) {
    release(resourcefulApp(QStringLiteral("1.0.0")));
    {
        InstallerProcess first(home.path());
        ASSERT_EQ(first.waitForExit(), 0);
    }
    // The tree as 1.0.0 left it. The killed update works in the staging folder, so the bundle in
    // place has to stay equal to this.
    const QMap<QString, QString> before = treeListing(kRoot + QStringLiteral("/Corvane.app"));
    release(resourcefulApp(QStringLiteral("2.0.0"), nextRelease));
    {
        // Stops the run in the middle of the delta, before the new tree has been put in place.
        InstallerProcess killed(home.path(), {}, {}, QStringLiteral("delta-ranges"));
        ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("pause point delta-ranges")); }, 60'000))
            << log().join(QLatin1Char('\n')).toStdString();
        killed.killHard();
    }
    EXPECT_EQ(treeListing(kRoot + QStringLiteral("/Corvane.app")), before);
    {
        // Finds the killed run's staging folder, clears it and does the delta from the start
        // again.
        InstallerProcess again(home.path());
        ASSERT_EQ(again.waitForExit(), 0);
    }
    EXPECT_TRUE(logHas(QStringLiteral("[staging] 이전 실행이 남긴 임시 폴더 제거")));
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 트리 확인: 파일 목록과 같음")));
    EXPECT_EQ(version(), QStringLiteral("2.0.0"));
    EXPECT_EQ(QDir(kRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Corvane.app")});
    // The first run launched 1.0.0 in this home, so the marker has an earlier line and just its
    // end is compared.
    EXPECT_TRUE(started().endsWith(QStringLiteral("started v2.0.0"))) << started().toStdString();
}

}  // namespace
