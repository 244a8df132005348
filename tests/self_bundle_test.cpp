/*
 * Exercises how an installer finds the app bundle it runs from, keeps an updater copy of itself,
 * removes a copy the user dragged into Applications, and launches an app. Path and quoting rules
 * are checked as plain functions on strings. The rest runs the real coroutines through runTask
 * against bundles built in scratch directories, with HOME pointing at one of them. Those tests
 * share a pattern: lay out bundles, start a LogTail, run the task, then compare the returned
 * value, the files left on disk and the log entries. The outcome of the updater copy matters to
 * the cleanup, which takes it as an argument.
 */
#include "place/self_bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include "release/bundle.h"
#include "shared/failures.h"
#include "shared/runtime_paths.h"
#include "support/async.h"
#include "support/log_tail.h"
#include "support/loop_checker.h"
#include "support/scratch.h"
#include "support/target.h"

using namespace vantle;
using namespace vantle::test;
using namespace std::chrono_literals;

namespace {

// Built during static initialisation, before a fixture changes HOME, so the tests resolve the
// updater path from it inside their own bodies.
const ReleaseTarget kTarget = testTarget();

TEST(SelfBundle, BundleOfExecutable) {
    EXPECT_EQ(appBundleOfExecutable(QStringLiteral("/Volumes/Setup/Setup.app/Contents/MacOS/Setup")),
              QStringLiteral("/Volumes/Setup/Setup.app"));
    // With nested bundles the innermost one wins: the executable belongs to Inner.app, not to the
    // Outer.app around it.
    EXPECT_EQ(appBundleOfExecutable(
                  QStringLiteral("/Applications/Outer.app/Contents/Resources/Inner.app/Contents/MacOS/Inner")),
              QStringLiteral("/Applications/Outer.app/Contents/Resources/Inner.app"));
    EXPECT_EQ(appBundleOfExecutable(QStringLiteral("/usr/local/bin/setup")), std::nullopt);
    // A name ending in .app is not enough; the path must lead through Contents/MacOS inside the
    // bundle.
    EXPECT_EQ(appBundleOfExecutable(QStringLiteral("/opt/x.app")), std::nullopt);
    EXPECT_EQ(selfAppBundle(), std::nullopt) << "the test binary lies in no bundle";
}

// One row for isStrayCopy. The name becomes the test's suffix, so it must be unique and hold only
// characters that gtest accepts in a test name.
struct StrayCase {
    const char* name;
    const char* bundle;
    const char* home;
    bool stray;
};

class StrayPatternTest : public ::testing::TestWithParam<StrayCase> {};

// The home folder is an argument and the paths need not exist, so the rows give the same result on
// any machine.
TEST_P(StrayPatternTest, Matches) {
    EXPECT_EQ(isStrayCopy(QString::fromUtf8(GetParam().bundle), QString::fromUtf8(GetParam().home)), GetParam().stray);
}

// Only an .app directly inside /Applications or the given home's Applications counts. The dot and
// plus rows guard against using the home as a raw pattern: an unescaped "a.b" would also match
// "aXb", and an unescaped "a+b" would not match its own literal name.
INSTANTIATE_TEST_SUITE_P(
    Paths, StrayPatternTest,
    ::testing::Values(StrayCase{"SystemApplications", "/Applications/Setup.app", "/Users/x", true},
                      StrayCase{"SystemSubfolder", "/Applications/Tools/Setup.app", "/Users/x", false},
                      StrayCase{"HomeApplications", "/Users/x/Applications/Setup.app", "/Users/x", true},
                      StrayCase{"HomeDownloads", "/Users/x/Downloads/Setup.app", "/Users/x", false},
                      StrayCase{"HomeWithDotLiteral", "/Users/aXb/Applications/S.app", "/Users/a.b", false},
                      StrayCase{"HomeWithDot", "/Users/a.b/Applications/S.app", "/Users/a.b", true},
                      StrayCase{"HomeWithPlus", "/Users/a+b/Applications/S.app", "/Users/a+b", true},
                      StrayCase{"OtherHome", "/Users/y/Applications/S.app", "/Users/x", false},
                      StrayCase{"NotAnApp", "/Applications/Setup.apps", "/Users/x", false},
                      StrayCase{"Volumes", "/Volumes/Setup/Setup.app", "/Users/x", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing can be escaped inside single quotes in sh, so each apostrophe closes the string, adds an
// escaped one and opens it again: Team's becomes 'Team'\''s'. The doubled backslash in the literal
// is C++ escaping for one.
TEST(Stray, RemovalLineQuotesApostrophes) {
    EXPECT_EQ(removalLine(QStringLiteral("/Applications/Setup.app")),
              QStringLiteral("sleep 3; rm -rf '/Applications/Setup.app'"));
    EXPECT_EQ(removalLine(QStringLiteral("/Applications/Team's Setup.app")),
              QStringLiteral("sleep 3; rm -rf '/Applications/Team'\\''s Setup.app'"));
}

// Runs the line in a real shell on a name with an apostrophe, spaces and a command substitution.
// The sibling "Team" is where a path cut off at the apostrophe would point, so its survival shows
// that the whole name was taken as one argument.
TEST(Stray, RemovalLineDeletesExactlyThatPath) {
    ScratchDir dir;
    const QString bundle = dir.file(QStringLiteral("Team's $(touch pwned) Setup.app"));
    makeBundle(bundle, QStringLiteral("1"));
    makeBundle(dir.file(QStringLiteral("Team")), QStringLiteral("1"));
    // Takes about three seconds because of the sleep in the line. A failed shell ends the test
    // here, as the checks below would then prove nothing.
    ASSERT_EQ(run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), removalLine(bundle)}), 0);
    EXPECT_FALSE(QFileInfo::exists(bundle));
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("Team"))).isDir());
    // A relative path, because the substitution in the name would create the file in the shell's
    // working directory if it were expanded.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("pwned")));
}

// gtest builds a new fixture for each test, so every test starts with its own empty home and no
// updater copy in it.
class HomeTest : public ::testing::Test {
protected:
    // An installer copy the user dragged into their Applications folder.
    QString strayCopy() {
        const QString bundle = home.file(QStringLiteral("Applications/Setup.app"));
        makeBundle(bundle, QStringLiteral("1"));
        return bundle;
    }

    // Must stay declared before guard: members are initialised in this order and guard reads
    // home.path(). On destruction guard goes first, while the directory object still exists.
    ScratchDir home;
    EnvGuard guard{"HOME", home.path().toUtf8()};
};

TEST_F(HomeTest, StrayCopyInHomeApplicationsIsRemovedAfterExit) {
    const QString bundle = strayCopy();
    LogTail log;
    runTask(cleanupStrayInstallerCopy(kTarget, bundle, UpdaterSync::copied));
    // Comparing the whole list rather than searching for one entry makes an unexpected extra entry
    // fail too.
    EXPECT_EQ(log.entries(), QStringList{QStringLiteral("[stray] 끌어다 놓은 인스톨러 사본 제거 예약 → ") + bundle});
    EXPECT_TRUE(QFileInfo(bundle).isDir()) << "removal waits ~3 s";
    // The task only schedules the removal, so the test polls. Ten seconds leaves ample room over
    // the three-second sleep.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(bundle); }, 10'000));
}

// Passes UpdaterSync::copied throughout, so that only the location can be the reason for leaving a
// copy alone: a mounted volume, Downloads, the updater's own place, or no bundle at all.
TEST_F(HomeTest, CleanupLeavesOtherCopiesAlone) {
    const QStringList kept{QStringLiteral("/Volumes/Setup/Setup.app"), home.file(QStringLiteral("Downloads/Setup.app")),
                           resolveUpdaterAppPath(kTarget)};
    LogTail log;
    for (const QString& self : kept) runTask(cleanupStrayInstallerCopy(kTarget, self, UpdaterSync::copied));
    runTask(cleanupStrayInstallerCopy(kTarget, std::nullopt, UpdaterSync::copied));
    // A scheduled removal writes a [stray] entry, so an empty log shows that none was scheduled,
    // without waiting out the delay.
    EXPECT_TRUE(log.entries().isEmpty());
}

TEST_F(HomeTest, StrayCopyStaysWhenTheUpdaterCopyFailed) {
    const QString bundle = strayCopy();
    LogTail log;
    // Same bundle as in the removal test; only the sync result differs. Without an updater copy,
    // the dragged one may be the only installer the user has left.
    runTask(cleanupStrayInstallerCopy(kTarget, bundle, UpdaterSync::failed));
    EXPECT_EQ(log.entries(),
              QStringList{QStringLiteral("[stray] Updater 사본이 없어 인스톨러 사본을 남김 → ") + bundle});
}

TEST_F(HomeTest, FailedCopyKeepsTheOldUpdaterAndKilledRunsLeftoversGo) {
    const QString updater = resolveUpdaterAppPath(kTarget);
    makeBundle(updater, QStringLiteral("1.0"), QStringLiteral("Setup"));
    // Plants a partial copy beside the updater, under the name pattern that the next run has to
    // recognise and clear.
    writeFile(updater + QStringLiteral(".partial-1700000000000/Contents/x"), "left by a killed run");
    // Missing.app was never created, so the copy fails at its source while a working 1.0 updater
    // is in place.
    EXPECT_EQ(runTask(ensureUpdaterInstalled(kTarget, home.file(QStringLiteral("Missing.app")))), UpdaterSync::failed);
    EXPECT_EQ(readInstalledVersion(updater), QStringLiteral("1.0"));
    // Lists hidden entries as well, so neither the planted leftover nor a partial copy from this
    // failed run can go unnoticed.
    EXPECT_EQ(QDir(QFileInfo(updater).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Updater.app")});
}

TEST_F(HomeTest, UpdaterCopyReplacesTheOldOneWithoutMerging) {
    const QString self = home.file(QStringLiteral("Downloads/Setup.app"));
    makeBundle(self, QStringLiteral("2.0"), QStringLiteral("Setup"));
    const QString updater = resolveUpdaterAppPath(kTarget);
    makeBundle(updater, QStringLiteral("1.0"), QStringLiteral("Setup"));
    // Exists only in the old copy. Copying 2.0 over the old tree would leave it behind; replacing
    // the bundle as a whole does not.
    writeFile(updater + QStringLiteral("/Contents/stale.txt"), "old");
    LogTail log;
    // Has to exist before the task starts, since it measures the longest stall of the event loop
    // while the copy runs.
    const LoopChecker loop;
    EXPECT_EQ(runTask(ensureUpdaterInstalled(kTarget, self)), UpdaterSync::copied);
    EXPECT_LE(loop.longestGap(), LoopChecker::kBound) << "the window kept drawing while copying";
    EXPECT_EQ(readInstalledVersion(updater), QStringLiteral("2.0"));
    EXPECT_FALSE(QFileInfo::exists(updater + QStringLiteral("/Contents/stale.txt")));
    // The copy must keep the execute permission, or the updater could not be started.
    EXPECT_TRUE(QFileInfo(updater + QStringLiteral("/Contents/MacOS/Setup")).isExecutable());
    EXPECT_EQ(log.entries(), QStringList{QStringLiteral("Updater 복사 완료 → ") + updater});
}

// An installer bundle that declares its version and the release keys it trusts.
void makeInstaller(const QString& bundle, const QString& version, const QString& keys) {
    // Comes first because it lays out the bundle; the plist with the keys is written last so that
    // it is the one that remains.
    makeBundle(bundle, version, QStringLiteral("Setup"));
    QString plist = plistWithVersion(version, QStringLiteral("Setup"));
    // QString::replace changes every occurrence, so this relies on the generated plist closing a
    // single dict.
    plist.replace(QStringLiteral("</dict>"),
                  QStringLiteral("<key>VantleReleasePublicKeys</key><string>%1</string></dict>").arg(keys));
    writeFile(bundle + QStringLiteral("/Contents/Info.plist"), plist.toUtf8());
}

// The updater copy is never weakened: not by an older installer, a keyless one, or one
// that trusts fewer of its keys; the decision is returned and logged.
struct ReplacementCase {
    const char* name;
    const char* copyVersion;
    const char* copyKeys;
    const char* selfVersion;
    const char* selfKeys;
    UpdaterReplacement expected;
    const char* logged;  // the entry when kept
};

// HomeTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class UpdaterReplacementTest : public HomeTest, public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(UpdaterReplacementTest, KeepsABetterCopy) {
    const ReplacementCase& row = GetParam();
    const QString self = home.file(QStringLiteral("Downloads/Setup.app"));
    const QString updater = resolveUpdaterAppPath(kTarget);
    makeInstaller(self, QString::fromLatin1(row.selfVersion), QString::fromLatin1(row.selfKeys));
    makeInstaller(updater, QString::fromLatin1(row.copyVersion), QString::fromLatin1(row.copyKeys));
    // Checks the bare decision before the sync runs, because a replacement would make the two
    // identities equal.
    EXPECT_EQ(updaterReplacement(installerIdentity(updater), installerIdentity(self)), row.expected);
    LogTail log;
    const UpdaterSync sync = runTask(ensureUpdaterInstalled(kTarget, self));
    const bool replaced = row.expected == UpdaterReplacement::replace;
    EXPECT_EQ(sync, replaced ? UpdaterSync::copied : UpdaterSync::kept);
    // Where both versions are 1.0.0, the sync result above is what tells a replaced copy from a
    // kept one.
    EXPECT_EQ(readInstalledVersion(updater), QString::fromLatin1(replaced ? row.selfVersion : row.copyVersion));
    if (!replaced) {
        EXPECT_EQ(log.entries(), QStringList{QString::fromUtf8(row.logged)});
    }
}

using R = UpdaterReplacement;
INSTANTIATE_TEST_SUITE_P(
    Installers, UpdaterReplacementTest,
    ::testing::Values(ReplacementCase{"Newer", "1.0.0", "none", "1.1.0", "none", R::replace, ""},
                      ReplacementCase{"SameWithTheSameKeys", "1.0.0", "A,B", "1.0.0", "B,A", R::replace, ""},
                      ReplacementCase{"KeyedOverKeyless", "1.0.0", "none", "1.0.0", "A", R::replace, ""},
                      ReplacementCase{"MoreKeys", "1.0.0", "A", "1.0.1", "A,B", R::replace, ""},
                      ReplacementCase{"Older", "2.0.0", "A", "1.9.0", "A", R::keepNewer,
                                      "[updater] 더 새로운 Updater 사본을 유지 (사본 2.0.0, 이 인스톨러 1.9.0)"},
                      ReplacementCase{"PreReleaseOverRelease", "2.0.0", "A", "2.0.0-beta.1", "A", R::keepNewer,
                                      "[updater] 더 새로운 Updater 사본을 유지 (사본 2.0.0, 이 인스톨러 2.0.0-beta.1)"},
                      ReplacementCase{
                          "KeylessOverKeyed", "1.0.0", "A", "1.0.0", "none", R::keepKeyed,
                          "[updater] 릴리스 서명을 확인하는 Updater 사본을 서명 키 없는 인스톨러로 바꾸지 않음"},
                      ReplacementCase{"OnlyTheOldKeyAfterARotation", "1.0.0", "A,B", "1.0.0", "A", R::keepMoreKeys,
                                      "[updater] 이 인스톨러가 모르는 서명 키를 신뢰하는 Updater 사본을 유지"}),
    [](const auto& info) { return std::string(info.param.name); });

// macOS runs a quarantined installer from a random read-only copy: a first run from
// there still leaves the updater copy (the bytes are the installer's), but removes
// nothing, as that path says nothing about where the user put it.
TEST_F(HomeTest, TranslocatedInstallerCopiesButRemovesNothing) {
    // Imitates the shape of a macOS translocation path; the AppTranslocation folder lies inside
    // the scratch home.
    const QString translocated = home.file(QStringLiteral("T/AppTranslocation/5F2C/d/VantleStore.app"));
    makeBundle(translocated, QStringLiteral("2.0"), QStringLiteral("Setup"));
    const QString updater = resolveUpdaterAppPath(kTarget);
    makeBundle(updater, QStringLiteral("1.0"), QStringLiteral("Setup"));
    LogTail log;
    EXPECT_EQ(runTask(ensureUpdaterInstalled(kTarget, translocated)), UpdaterSync::copied);
    // Told that the copy succeeded, so the location alone has to prevent the removal.
    runTask(cleanupStrayInstallerCopy(kTarget, translocated, UpdaterSync::copied));
    EXPECT_EQ(readInstalledVersion(updater), QStringLiteral("2.0"));
    EXPECT_TRUE(QFileInfo::exists(translocated));
    EXPECT_TRUE(log.has(
        QStringLiteral("[updater] 격리된 임시 위치에서 실행 중 — 그 사본을 Updater 로 복사함 (%1)").arg(translocated)));
    // Both the removal and the kept-copy entries carry this tag, so the cleanup must have stayed
    // silent altogether.
    EXPECT_FALSE(log.has(QStringLiteral("[stray]")));
    EXPECT_FALSE(isTranslocated(home.file(QStringLiteral("Applications/VantleStore.app"))));
}

TEST_F(HomeTest, UpdaterCopySkipsAndFailuresAreLogged) {
    LogTail log;
    EXPECT_EQ(runTask(ensureUpdaterInstalled(kTarget, std::nullopt)), UpdaterSync::skipped);
    // No updater exists in this fresh home, so the answer comes from comparing paths, not from
    // finding a bundle there.
    EXPECT_EQ(runTask(ensureUpdaterInstalled(kTarget, resolveUpdaterAppPath(kTarget))), UpdaterSync::alreadyThere);
    EXPECT_EQ(runTask(ensureUpdaterInstalled(kTarget, home.file(QStringLiteral("Missing.app")))), UpdaterSync::failed);
    const QStringList entries = log.entries();
    // Stops the test on a wrong count, since the entries are indexed below.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0], QStringLiteral("selfAppBundle null — skip Updater 복사 (개발 모드일 수 있음)"));
    EXPECT_EQ(entries[1], QStringLiteral("이미 Updater 위치에서 실행 중 — skip self-copy"));
    // The middle of the message depends on the underlying error, so only the prefix and the
    // missing bundle's name are fixed.
    EXPECT_TRUE(entries[2].startsWith(QStringLiteral("Updater 복사 실패: ")) &&
                entries[2].contains(QStringLiteral("Missing.app")))
        << entries[2].toStdString();
}

TEST_F(HomeTest, LaunchStartsTheBundleInItsOwnSession) {
    const QString bundle = home.file(QStringLiteral("Apps/Foo.app"));
    const QString marker = home.file(QStringLiteral("marker"));
    // Field 6 of /proc/<pid>/stat is the session id.
    makeBundle(bundle, QStringLiteral("1"), QStringLiteral("Corvane"),
               QStringLiteral("#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > '%1'\n").arg(marker).toUtf8());
    LogTail log;
    runTask(launchApp(bundle));
    EXPECT_EQ(log.entries(), QStringList{QStringLiteral("launchApp ") + bundle});
    // Waits for content, not mere existence: the shell's redirection creates an empty file before
    // echo writes the process and session ids into it.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(marker).size() > 0; }, 10'000));
    const QList<QByteArray> ids = readFile(marker).trimmed().split(' ');
    ASSERT_EQ(ids.size(), 2);
    // getsid(0) is the session of the test process, which plays the installer here. A different id
    // means the app was detached and does not share the installer's terminal session.
    EXPECT_NE(ids[1].toLong(), long(getsid(0))) << "the app is not in the installer's session";
}

TEST_F(HomeTest, LaunchFailureReachesTheCaller) {
    const QString bundle = home.file(QStringLiteral("Apps/Broken.app"));
    // Only an empty Contents folder, with no Info.plist and no executable, so there is nothing to
    // start. The exception has to travel out of the coroutine through runTask.
    QDir().mkpath(bundle + QStringLiteral("/Contents"));
    EXPECT_THROW(runTask(launchApp(bundle)), ProgramStartFailure);
}

// Foo.app names its executable in the plist, and that name wins over the bundle's. Bar.app is
// never created, so the command falls back to the bundle name without needing any file.
TEST(Launch, ExecutableFromInfoPlistOrBundleName) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("Foo.app")), QStringLiteral("1"), QStringLiteral("Corvane"));
    EXPECT_EQ(launchCommand(dir.file(QStringLiteral("Foo.app"))),
              QStringList{dir.file(QStringLiteral("Foo.app/Contents/MacOS/Corvane"))});
    EXPECT_EQ(launchCommand(dir.file(QStringLiteral("Bar.app"))),
              QStringList{dir.file(QStringLiteral("Bar.app/Contents/MacOS/Bar"))});
}

}  // namespace
