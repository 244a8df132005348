/*
 * Exercises the placing of an app bundle on real scratch folders: the swap or the two renames that
 * put it in, the removal of what it replaced, the stopping of running copies, and the recovery
 * after an interrupted run. Where a test holds an old and a new bundle they carry versions 1 and
 * 2, so versionOf on a path tells which of them ended up there, and LogTail tells which branch was
 * taken. Failures are injected through the rename and exchange functions that placeBundle accepts,
 * which lets a test break one exact step. The recovery tests build by hand the folder state a
 * crash would leave, then run the recovery and compare names, versions and log lines.
 */
#include "place/placement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <memory>

#include "place/placement_journal.h"
#include "place/replaced_bundles.h"
#include "release/bundle.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "support/async.h"
#include "support/log_tail.h"
#include "support/loop_checker.h"
#include "support/scratch.h"
#include "support/target.h"
#include "support/unprivileged.h"

using namespace vantle;
using namespace vantle::test;
using namespace std::chrono_literals;

namespace {

// The road of a file system that cannot swap two folders in one step.
const ExchangeFn kNoSwap = [](const QString&, const QString&) { return false; };

// A placement whose backup goes at once; in two steps unless told otherwise.
void placeAndClear(const QString& source, const QString& destination, const RenameFn& rename = renameEntry,
                   const ExchangeFn& exchange = kNoSwap) {
    // The backup is optional: with nothing moved aside there is nothing to delete. When
    // placeBundle throws, the deletion is not reached, so the failure tests below see the folders
    // just as the rollback left them.
    if (const Placement placement = placeBundle(source, destination, {}, rename, exchange); placement.backup)
        safeDeleteDir(*placement.backup);
}

// Version 1 installed at <dir>/Foo.app, version 2 staged at <dir>/x/Foo.app; gives the former.
QString oldAndNew(const ScratchDir& dir) {
    // Both bundles sit in one scratch folder, hence on one file system, where a plain rename
    // between them can work. The folder x outlives the placement, which is why later listings
    // expect both Foo.app and x.
    const QString dest = dir.file(QStringLiteral("Foo.app"));
    makeBundle(dest, QStringLiteral("1"));
    makeBundle(dir.file(QStringLiteral("x/Foo.app")), QStringLiteral("2"));
    return dest;
}

// --- one step: the two folders swapped, the destination never empty ---

TEST(PlaceBundle, SwapLeavesTheOldBundleUnderItsBackupName) {
    ScratchDir dir;
    const QString dest = oldAndNew(dir);
    LogTail log;
    // No rename or exchange function is passed, so this runs the defaults and needs a file system
    // that can swap two folders.
    const Placement placement = placeBundle(dir.file(QStringLiteral("x/Foo.app")), dest);
    EXPECT_EQ(versionOf(dest), QStringLiteral("2"));
    ASSERT_TRUE(placement.backup);
    EXPECT_TRUE(placement.backup->startsWith(dest + QStringLiteral("_bak_")));
    EXPECT_EQ(versionOf(*placement.backup), QStringLiteral("1")) << "kept until the caller removes it";
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("x/Foo.app"))));
    EXPECT_EQ(log.entries(),
              QStringList{QStringLiteral("[swap] 새 번들과 맞바꿈 %1 — 옛 번들 → %2").arg(dest, *placement.backup)});
    // That line belongs to the two-step road, so its absence shows that the swap did the work and
    // no fallback ran.
    EXPECT_FALSE(log.has(QStringLiteral("backup existing")));
    safeDeleteDir(*placement.backup);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Foo.app"), QStringLiteral("x")}));
}

// What can go wrong on the swap road: the swap refused (macOS App Management, another
// volume), or the old bundle's move to its backup name after the swap.
TEST(PlaceBundle, SwapRoadFailures) {
    // EPERM has to be reported as the App Management refusal, while EXDEV has to keep some other
    // code. In both cases neither bundle may have moved.
    for (const int error : {EPERM, EXDEV}) {
        ScratchDir dir;
        const QString dest = oldAndNew(dir);
        // Throwing is not the same answer as the false of kNoSwap: false sends the placement on to
        // the two renames, a throw ends it.
        const ExchangeFn refused = [error](const QString& a, const QString&) -> bool {
            throw FileSystemFailure(QStringLiteral("cannot swap"), a, error);
        };
        try {
            placeBundle(dir.file(QStringLiteral("x/Foo.app")), dest, {}, renameEntry, refused);
            ADD_FAILURE() << "placed";
        } catch (const Failure& failure) {
            // One comparison covers both rounds: for EPERM both sides must be true, for EXDEV both
            // must be false.
            EXPECT_EQ(failure.code() == FailureCode::appManagementDenied, error == EPERM)
                << failure.text().toStdString();
        }
        EXPECT_EQ(versionOf(dest), QStringLiteral("1"));
        EXPECT_EQ(versionOf(dir.file(QStringLiteral("x/Foo.app"))), QStringLiteral("2"));
    }
    // The second half lets the real swap succeed and fails the rename after it. By then version 2
    // is at the destination and version 1 at x/Foo.app, so the placement counts as done and no
    // exception comes out.
    ScratchDir dir;
    const QString dest = oldAndNew(dir);
    const RenameFn failing = [](const QString& from, const QString&, bool) {
        throw FileSystemFailure(QStringLiteral("scripted failure"), from);
    };
    LogTail log;
    const Placement placement = placeBundle(dir.file(QStringLiteral("x/Foo.app")), dest, {}, failing);
    EXPECT_EQ(versionOf(dest), QStringLiteral("2")) << "the swap stands";
    // The backup must name where the old bundle really is, not the name it was meant to get, or
    // the caller would later delete a path that does not exist and leave the old bundle behind.
    EXPECT_EQ(placement.backup, dir.file(QStringLiteral("x/Foo.app"))) << "the old bundle stays where the new was";
    EXPECT_EQ(versionOf(*placement.backup), QStringLiteral("1"));
    EXPECT_TRUE(log.has(QStringLiteral("[swap] 옛 번들을 백업 이름으로 옮기지 못함 — 임시 폴더에 둠 :: ")));
}

// --- what an update replaced, removed after the launch ---

// A tree of many small files in many folders, as a bundle's resources are.
void makeWideTree(const QString& path, int folders, int filesEach) {
    // The file count is folders times filesEach: 40 and 100 give 4000 files, 20 and 50 give 1000.
    // The numbers serve as folder and file names, so no two paths collide.
    for (int f = 0; f < folders; ++f)
        for (int i = 0; i < filesEach; ++i)
            writeFile(QStringLiteral("%1/Contents/Resources/%2/%3.dat").arg(path).arg(f).arg(i), "x");
}

TEST(ReplacedBundles, RemovedOffTheLoopEachSaid) {
    ScratchDir dir;
    // 4000 files make the deletion long enough for a blocked event loop to show up as a gap. The
    // second bundle is small and shows that the removal goes on past the first entry.
    makeWideTree(dir.file(QStringLiteral("Foo.app_bak_1")), 40, 100);
    makeBundle(dir.file(QStringLiteral("Old.app_bak_2")), QStringLiteral("1"));
    ReplacedBundles replaced;
    replaced.add(dir.file(QStringLiteral("Foo.app_bak_1")));
    replaced.add(dir.file(QStringLiteral("Old.app_bak_2")));
    // Not requested at any point, so the removal can only end by finishing or by reaching its
    // default bound.
    const Cancellation closed;
    LogTail log;
    // Made just before the task so that the longest gap it reports covers the removal and not the
    // building of the tree.
    const LoopChecker loop;
    runTask(replaced.remove(closed));
    EXPECT_LE(loop.longestGap(), LoopChecker::kBound) << "the window kept drawing while the old tree went";
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    for (const char* name : {"Foo.app_bak_1", "Old.app_bak_2"})
        EXPECT_TRUE(log.has(QStringLiteral("[cleanup] 제거함 → %1 (").arg(dir.file(QLatin1String(name)))));
}

// Past its bound, or with the window closed, the removal stops where it stands and says
// what it leaves (the next run clears it).
TEST(ReplacedBundles, StopsAtItsBoundOrAClose) {
    // Each round isolates one reason to stop: without a close the bound is 0 ms, and with a close
    // the bound is the usual kRemovalBound but the cancellation is requested before the start. The
    // log line has to name the matching reason.
    for (const bool close : {false, true}) {
        ScratchDir dir;
        const QString tree = dir.file(QStringLiteral("Foo.app_bak_1"));
        makeWideTree(tree, 20, 50);
        ReplacedBundles replaced;
        replaced.add(tree);
        Cancellation closed;
        if (close) closed.request();
        LogTail log;
        runTask(replaced.remove(closed, close ? kRemovalBound : std::chrono::milliseconds(0)));
        // Only the top folder is checked, since how many of the 1000 files went before the stop is
        // left open.
        EXPECT_TRUE(QFileInfo::exists(tree));
        EXPECT_TRUE(log.has(QStringLiteral("[cleanup] 다 지우지 못함 (%1) — 다음 실행이 마저 지움 (%2)")
                                .arg(close ? QStringLiteral("창이 닫힘") : QStringLiteral("0초 제한"), tree)))
            << log.entries().join(QLatin1Char('\n')).toStdString();
    }
}

// --- two steps: moved aside, then moved in ---

TEST(PlaceBundle, FreshDestination) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("x/Foo.app")), QStringLiteral("2"));
    LogTail log;
    // With an empty destination the two-step road needs a single rename and gives no backup, so
    // the helper deletes nothing and the log stays empty.
    placeAndClear(dir.file(QStringLiteral("x/Foo.app")), dir.file(QStringLiteral("Foo.app")));
    EXPECT_EQ(versionOf(dir.file(QStringLiteral("Foo.app"))), QStringLiteral("2"));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("x/Foo.app"))));
    EXPECT_EQ(log.entries().size(), 0) << "no line on success without a backup";
}

TEST(PlaceBundle, OverExistingBundleBacksUpThenDeletesBackup) {
    ScratchDir dir;
    const QString dest = oldAndNew(dir);
    LogTail log;
    placeAndClear(dir.file(QStringLiteral("x/Foo.app")), dest);
    EXPECT_EQ(versionOf(dest), QStringLiteral("2"));
    ASSERT_EQ(log.entries().size(), 1);
    // The path is escaped because its dots would otherwise match any character. A single arg call
    // fills both %1 markers, so the backup must be the same path plus _bak_ and 13 digits, the
    // form that recovery later looks for.
    const QRegularExpression line(
        QStringLiteral("^backup existing %1 → %1_bak_(\\d{13})$").arg(QRegularExpression::escape(dest)));
    EXPECT_TRUE(line.match(log.entries()[0]).hasMatch()) << log.entries()[0].toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Foo.app"), QStringLiteral("x")}));
}

// A bundle shipped with folders its owner may not write (0555) or even enter (0): the
// backup of it still goes once the new one is in, for a user without root's pass.
TEST(PlaceBundle, BackupWithLockedFoldersIsRemoved) {
    // Root ignores permission bits, so under root the modes set below would put nothing in the way
    // of the deletion.
    RUN_AS_OTHER_USER();
    ScratchDir dir;
    const QString dest = dir.file(QStringLiteral("Foo.app"));
    makeBundle(dest, QStringLiteral("1"));
    // Both files are written before the modes change, as neither folder would take a new file
    // afterwards.
    writeFile(dest + QStringLiteral("/Contents/Resources/ReadOnly/data"), "kept");
    writeFile(dest + QStringLiteral("/Contents/Resources/Sealed/data"), "kept");
    ::chmod(QFile::encodeName(dest + QStringLiteral("/Contents/Resources/ReadOnly")).constData(), 0555);
    ::chmod(QFile::encodeName(dest + QStringLiteral("/Contents/Resources/Sealed")).constData(), 0);
    ::chmod(QFile::encodeName(dest + QStringLiteral("/Contents/Resources")).constData(), 0555);
    makeBundle(dir.file(QStringLiteral("x/Foo.app")), QStringLiteral("2"));
    // Moving the bundle aside needs write access only to its parent folder, so the locks matter at
    // the deletion. Removing an entry needs write access to the folder that holds it, so
    // Resources, ReadOnly and Sealed must each be opened up before they can be emptied.
    placeAndClear(dir.file(QStringLiteral("x/Foo.app")), dest);
    EXPECT_EQ(versionOf(dest), QStringLiteral("2"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Foo.app"), QStringLiteral("x")}));
}

TEST(PlaceBundle, CrossDeviceMoveRollsBack) {
    ScratchDir dir;
    struct stat a {
    }, b{};
    // Device numbers tell the file systems apart. If they are equal the rename would simply
    // succeed, and there would be no failure to roll back from.
    if (::stat("/dev/shm", &a) != 0 || ::stat(dir.path().toUtf8().constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system";
    QTemporaryDir other(QStringLiteral("/dev/shm/vantle-XXXXXX"));
    const QString source = other.path() + QStringLiteral("/Foo.app");
    makeBundle(source, QStringLiteral("2"));
    const QString dest = dir.file(QStringLiteral("Foo.app"));
    makeBundle(dest, QStringLiteral("1"));
    LogTail log;
    try {
        // The first rename, old bundle to backup name, stays inside the scratch folder and
        // succeeds. The second crosses from /dev/shm and fails with EXDEV, so the rollback has a
        // backup to put back.
        placeAndClear(source, dest);
        FAIL() << "a rename across file systems cannot succeed";
    } catch (const FileSystemFailure& failure) {
        EXPECT_TRUE(failure.message().contains(QStringLiteral("cross-device"), Qt::CaseInsensitive))
            << failure.text().toStdString();
    }
    EXPECT_EQ(versionOf(dest), QStringLiteral("1")) << "old bundle restored";
    // Exactly one entry: the backup name is gone again, and there is no x folder here because the
    // source was staged on the other file system.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Foo.app")});
    EXPECT_TRUE(log.has(QStringLiteral("placeBundle failed, rollback :: File system failure")));
    EXPECT_FALSE(log.has(QStringLiteral("rollback also failed")));
}

// macOS refuses (EPERM) a change to a bundle signed by another team unless App
// Management allows this installer: said so, naming the setting, with the old app kept,
// whether the refusal meets the backup's rename or the new bundle's.
TEST(PlaceBundle, AppManagementRefusalNamesTheSettingAndKeepsTheOldApp) {
    // Call 1 moves the old bundle to its backup name, call 2 moves the new one in. When call 2 is
    // refused, the rollback is call 3, which no longer equals refusedCall and therefore goes
    // through.
    for (const int refusedCall : {1, 2}) {
        ScratchDir dir;
        const QString dest = oldAndNew(dir);
        int calls = 0;
        const RenameFn refusing = [&](const QString& from, const QString& to, bool folder) {
            if (++calls == refusedCall) throw FileSystemFailure(QStringLiteral("cannot rename"), from, EPERM);
            renameEntry(from, to, folder);
        };
        try {
            placeAndClear(dir.file(QStringLiteral("x/Foo.app")), dest, refusing);
            ADD_FAILURE() << "placed";
        } catch (const StateFailure& failure) {
            // The scripted FileSystemFailure must come out as a StateFailure with this code. Left
            // untranslated, it would miss this handler and the user would not be told which
            // setting to change.
            EXPECT_EQ(failure.code(), FailureCode::appManagementDenied);
            EXPECT_EQ(failure.message(),
                      QStringLiteral("macOS 가 앱 번들을 바꾸지 못하게 막음 (%1) — 시스템 설정 › 개인정보 보호 및 보안 "
                                     "› 앱 관리에서 Vantle Store 를 허용한 뒤 다시 시도하세요")
                          .arg(dest));
        }
        // After a refusal at call 1 the old bundle has not moved; after one at call 2 it was moved
        // aside and brought back.
        EXPECT_EQ(versionOf(dest), QStringLiteral("1")) << "refused at call " << refusedCall;
    }
}

TEST(PlaceBundle, PlainFileAtDestinationIsNotBackedUp) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("x/Foo.app")), QStringLiteral("2"));
    writeFile(dir.file(QStringLiteral("Foo.app")), "a file");
    LogTail log;
    // The entry in the way is a file, so it is not moved aside, and renaming a folder onto a file
    // fails. The file must survive with its content.
    EXPECT_THROW(placeAndClear(dir.file(QStringLiteral("x/Foo.app")), dir.file(QStringLiteral("Foo.app"))),
                 FileSystemFailure);
    EXPECT_EQ(readFile(dir.file(QStringLiteral("Foo.app"))), QByteArray("a file"));
    EXPECT_FALSE(log.has(QStringLiteral("backup existing")));
    // The rollback line is written here even though there was no backup to restore, because the
    // failure came from moving the new bundle in.
    EXPECT_TRUE(log.has(QStringLiteral("placeBundle failed, rollback")));
}

TEST(PlaceBundle, SourceFileUsesFileRename) {
    ScratchDir dir;
    // The name ends in .app but the entry is a plain file, so placing must not depend on the
    // source being a folder.
    writeFile(dir.file(QStringLiteral("x/Foo.app")), "file bundle");
    placeAndClear(dir.file(QStringLiteral("x/Foo.app")), dir.file(QStringLiteral("Foo.app")));
    EXPECT_EQ(readFile(dir.file(QStringLiteral("Foo.app"))), QByteArray("file bundle"));
}

// Renames that fail on cue, for failures root cannot be denied by permissions.
struct ScriptedRename {
    int failOn;  // 1-based call to fail, 0: none
    // A second call to fail, used to break the rollback as well. The default 0 matches no call,
    // since counting starts at 1.
    int failAlsoOn = 0;
    int calls = 0;
    // The count goes up before the comparison, so the first call is number 1. A failing call
    // throws before renameEntry, leaving the disk as it was before that step, and its message
    // carries the call number so a test can tell which failure reached it.
    void operator()(const QString& from, const QString& to, bool folder) {
        ++calls;
        if (calls == failOn || calls == failAlsoOn)
            throw FileSystemFailure(QStringLiteral("scripted failure %1").arg(calls), from);
        renameEntry(from, to, folder);
    }
};

TEST(PlaceBundle, BackupRenameFailureLeavesEverything) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("x/Foo.app")), QStringLiteral("2"));
    makeBundle(dir.file(QStringLiteral("Foo.app")), QStringLiteral("1"));
    // The lambda below holds the shared pointer, so any copies made of it count in this one object
    // and the test can read the calls afterwards.
    auto rename = std::make_shared<ScriptedRename>(ScriptedRename{1});
    LogTail log;
    try {
        placeAndClear(dir.file(QStringLiteral("x/Foo.app")), dir.file(QStringLiteral("Foo.app")),
                      [rename](const QString& f, const QString& t, bool d) { (*rename)(f, t, d); });
        FAIL();
    } catch (const FileSystemFailure& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("scripted failure 1"));
    }
    // Call 1 is the move to the backup name. When it fails nothing has changed yet, so there must
    // be neither a second attempt nor a rollback.
    EXPECT_EQ(rename->calls, 1) << "one attempt, no retry";
    EXPECT_EQ(versionOf(dir.file(QStringLiteral("Foo.app"))), QStringLiteral("1"));
    EXPECT_FALSE(log.has(QStringLiteral("placeBundle failed, rollback")));
}

TEST(PlaceBundle, RollbackFailureKeepsBackupAndRaisesTheFirstFailure) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("x/Foo.app")), QStringLiteral("2"));
    makeBundle(dir.file(QStringLiteral("Foo.app")), QStringLiteral("1"));
    // Call 1 moves version 1 aside, call 2 fails to move version 2 in, and call 3, the rollback,
    // fails too. The caller gets failure 2, the cause; failure 3 appears only in the log.
    auto rename = std::make_shared<ScriptedRename>(ScriptedRename{2, 3});
    LogTail log;
    try {
        placeAndClear(dir.file(QStringLiteral("x/Foo.app")), dir.file(QStringLiteral("Foo.app")),
                      [rename](const QString& f, const QString& t, bool d) { (*rename)(f, t, d); });
        FAIL();
    } catch (const FileSystemFailure& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("scripted failure 2"));
    }
    EXPECT_TRUE(log.has(QStringLiteral("rollback also failed :: File system failure: scripted failure 3")));
    const QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // The two entries are the backup and the x folder, which still holds the new bundle. The
    // listing is sorted by name, so the backup comes first.
    ASSERT_EQ(left.size(), 2);
    EXPECT_TRUE(left[0].startsWith(QStringLiteral("Foo.app_bak_"))) << "old bundle kept under its backup name";
    EXPECT_EQ(versionOf(dir.file(left[0])), QStringLiteral("1"));
}

// --- stopping a running copy ---

// A process whose command line is the given program and arguments.
class Running {
public:
    // Waits up to five seconds for the start, so that the process exists before a test goes
    // looking for it.
    Running(const QString& program, const QStringList& arguments) {
        process_.start(program, arguments);
        process_.waitForStarted(5000);
    }
    // Uses kill rather than a polite request because some of these programs ignore SIGTERM.
    // Waiting afterwards reaps the process before the scratch folder holding its program is
    // removed.
    ~Running() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    // Waits up to half a second, both to let a process that was just signalled go away and to let
    // QProcess notice the exit, which it does only while waiting or in an event loop. A process
    // that is still running costs the full half second.
    bool alive() {
        process_.waitForFinished(500);
        return process_.state() == QProcess::Running;
    }

private:
    QProcess process_;
};

const QByteArray kLoop = "#!/bin/sh\nwhile true; do sleep 0.05; done\n";
// Shared by the tests that are not about a closed window; none of them requests it.
const Cancellation never;

TEST(QuitIfRunning, StopsProgramsRunFromTheBundleAndNothingThatNamesIt) {
    ScratchDir dir;
    const QString bundle = dir.file(QStringLiteral("Foo.app"));
    makeBundle(bundle, QStringLiteral("1"), QStringLiteral("Foo"), kLoop);
    // Copies a real binary, because the process of a script has its interpreter as executable, not
    // the script file inside the bundle. The folders are made first since QFile::copy does not
    // create them.
    const auto copySleep = [](const QString& to) {
        QDir().mkpath(QFileInfo(to).path());
        QFile::copy(QStringLiteral("/bin/sleep"), to);
        QFile::setPermissions(to, QFile::ReadOwner | QFile::ExeOwner);
        return to;
    };
    Running program(copySleep(bundle + QStringLiteral("/Contents/MacOS/Sleeper")), {QStringLiteral("30")});
    // A helper app inside the bundle, reached through a link to its folder.
    const QString helper = copySleep(bundle + QStringLiteral("/Contents/Frameworks/Helper.app/Contents/MacOS/Helper"));
    // The link points at the scratch folder itself, so via/Foo.app is the same bundle under
    // another path. The helper's command line therefore does not begin with the bundle path, and
    // comparing command lines as text would miss it.
    QFile::link(dir.path(), dir.file(QStringLiteral("via")));
    Running helperRun(dir.file(QStringLiteral("via/Foo.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper")),
                      {QStringLiteral("30")});
    // Programs that only name the bundle's program, or live in a look-alike folder.
    Running follower(QStringLiteral("/usr/bin/tail"),
                     {QStringLiteral("-f"), bundle + QStringLiteral("/Contents/MacOS/Foo")});
    // Foo.app2 and Foo.app.x both begin with the text of the bundle path, so a prefix test that
    // does not end at a path separator would stop them. The second also uses the program name Foo.
    Running lookAlike(copySleep(dir.file(QStringLiteral("Foo.app2/Contents/MacOS/Sleeper"))), {QStringLiteral("30")});
    Running outsider(copySleep(dir.file(QStringLiteral("Foo.app.x/Contents/MacOS/Foo"))), {QStringLiteral("30")});
    // The second argument, the bundle that must be spared, is empty here. All five processes were
    // started before this call, so each had the chance to be picked.
    runTask(quitIfRunning(bundle, std::nullopt, never));
    EXPECT_FALSE(program.alive()) << "the bundle's program";
    EXPECT_FALSE(helperRun.alive()) << "a helper inside the bundle";
    EXPECT_TRUE(follower.alive()) << "tail -f of the bundle's program";
    EXPECT_TRUE(lookAlike.alive());
    EXPECT_TRUE(outsider.alive());
}

// A bundle whose Contents another user made a link: nothing it points at is stopped.
TEST(QuitIfRunning, NeverFollowsALinkedContents) {
    ScratchDir dir;
    // The layout below elsewhere mirrors the inside of Contents, so once the link exists the
    // bundle's Contents/MacOS/Sleeper resolves to the very file the victim runs.
    const QString elsewhere = dir.file(QStringLiteral("elsewhere/MacOS/Sleeper"));
    QDir().mkpath(QFileInfo(elsewhere).path());
    QFile::copy(QStringLiteral("/bin/sleep"), elsewhere);
    QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::ExeOwner);
    Running victim(elsewhere, {QStringLiteral("30")});
    const QString bundle = dir.file(QStringLiteral("Foo.app"));
    // Only the bundle folder is made, leaving the name Contents free for the link.
    QDir().mkpath(bundle);
    // Asserted, because without the link the victim would survive for the wrong reason.
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere")), bundle + QStringLiteral("/Contents")));
    LogTail log;
    runTask(quitIfRunning(bundle, std::nullopt, never));
    EXPECT_TRUE(victim.alive());
    EXPECT_TRUE(log.has(QStringLiteral("[quit] 번들 경로가 링크임 — 실행 중인 앱을 멈추지 않음 (")));
}

// An app that does not end when asked (its user may be saving, or asked to) is never
// stopped by force: the run says it waits, and goes on once the app has ended; a close
// meanwhile ends the run there.
class StubbornApp {
public:
    explicit StubbornApp(const ScratchDir& dir) : bundle(dir.file(QStringLiteral("Foo.app"))) {
        const QString program = bundle + QStringLiteral("/Contents/MacOS/Stubborn");
        QDir().mkpath(QFileInfo(program).path());
        // A copy of bash gives a process that runs from inside the bundle and can still be told to
        // ignore SIGTERM.
        QFile::copy(QStringLiteral("/bin/bash"), program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
        const QString ready = dir.file(QStringLiteral("ready"));
        // The script ignores SIGTERM first and creates the ready file second, so the file's
        // existence proves that the request would be ignored. The loop below polls for it 200
        // times at 25 ms, about five seconds at most.
        process = std::make_unique<Running>(
            program, QStringList{QStringLiteral("-c"),
                                 QStringLiteral("trap '' TERM; : > '%1'; while :; do sleep 0.05; done").arg(ready)});
        // Asked only once it ignores the request (bounded).
        for (int i = 0; i < 200 && !QFileInfo::exists(ready); ++i) QThread::msleep(25);
        // A non-fatal check, as gtest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(QFileInfo::exists(ready));
    }
    const QString bundle;
    // Held by pointer so that a test can end the app early with reset, which runs the destructor
    // of Running and kills the process.
    std::unique_ptr<Running> process;
};

TEST(QuitIfRunning, NeverStopsAnAppThatDoesNotEndAndWaitsForIt) {
    ScratchDir dir;
    StubbornApp app(dir);
    LogTail log;
    int waitings = 0;
    bool aliveAfterTheGrace = false;
    // The timer fires inside the event loop that serves the task. At 1500 ms the 300 ms grace is
    // long over, so an app still alive then was not forced to stop. The check itself may take
    // another 500 ms, so the app ends after about two seconds and the wait can finish.
    QTimer::singleShot(1500, [&] {
        aliveAfterTheGrace = app.process->alive();
        app.process.reset();  // the user quits it
    });
    runTask(quitIfRunning(
                app.bundle, std::nullopt, never, [&waitings] { ++waitings; }, std::chrono::milliseconds(300)),
            std::chrono::seconds(20));
    EXPECT_TRUE(aliveAfterTheGrace) << "never stopped by force";
    // The callback reports the start of the waiting once, although the wait goes on for more than
    // a second after it.
    EXPECT_EQ(waitings, 1);
    EXPECT_TRUE(log.has(QStringLiteral("[quit] 앱이 끝나기를 기다림 (pid ")));
    EXPECT_TRUE(log.has(QStringLiteral("[quit] 앱이 끝남 — 설치를 계속함")));
}

TEST(QuitIfRunning, AClosedWindowEndsTheWaitAndLeavesTheApp) {
    ScratchDir dir;
    StubbornApp app(dir);
    // The close is requested from inside the waiting callback, so it arrives exactly when the wait
    // begins and needs no timer. The task must then end with CancelledFailure instead of waiting
    // for the app.
    Cancellation closed;
    EXPECT_THROW(
        runTask(quitIfRunning(
                    app.bundle, std::nullopt, closed, [&closed] { closed.request(); }, std::chrono::milliseconds(300)),
                std::chrono::seconds(20)),
        CancelledFailure);
    // Giving up the wait must not end the app either.
    EXPECT_TRUE(app.process->alive());
}

// Root updating a bundle another user has open: that user's process is not root's to stop.
TEST(QuitIfRunning, AsRootStopsOnlyRootsOwnPrograms) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    // The scratch folder and the program are set to 0755 below so that the other user can pass
    // through the one and execute the other.
    ScratchDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString bundle = dir.file(QStringLiteral("Foo.app"));
    const QString program = bundle + QStringLiteral("/Contents/MacOS/Sleeper");
    QDir().mkpath(QFileInfo(program).path());
    QFile::copy(QStringLiteral("/bin/sleep"), program);
    ::chmod(QFile::encodeName(program).constData(), 0755);
    Running roots(program, {QStringLiteral("30")});
    // setpriv replaces itself with the program it is given, so this process ends up running the
    // same bundle file as the first one, under uid 60101. Only the owner tells the two apart.
    Running anothers(QStringLiteral("/usr/bin/setpriv"),
                     {QStringLiteral("--reuid=60101"), QStringLiteral("--regid=60101"),
                      QStringLiteral("--clear-groups"), program, QStringLiteral("30")});
    runTask(quitIfRunning(bundle, std::nullopt, never));
    EXPECT_FALSE(roots.alive());
    EXPECT_TRUE(anothers.alive());
}

TEST(QuitIfRunning, NeverStopsItsOwnBundle) {
    ScratchDir dir;
    const QString bundle = dir.file(QStringLiteral("Setup.app"));
    makeBundle(bundle, QStringLiteral("1"), QStringLiteral("Foo"), kLoop);
    const QString program = bundle + QStringLiteral("/Contents/MacOS/Sleeper");
    QFile::copy(QStringLiteral("/bin/sleep"), program);
    QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
    Running self(program, {QStringLiteral("30")});
    // The bundle is passed both as the one to quit and as the caller's own. Without the second
    // argument this sleeper would be stopped, just like the one in the first test of this group.
    runTask(quitIfRunning(bundle, bundle, never));
    EXPECT_TRUE(self.alive());
}

// --- stale bundles under the install root ---

class StaleTest : public ::testing::Test {
protected:
    // Declared before root because the initializer of root calls scratch.file, and members are
    // initialized in the order of declaration. Each test gets a fresh pair.
    ScratchDir scratch;
    const QString root = scratch.file(QStringLiteral("Applications/vantle"));
    void SetUp() override { QDir().mkpath(root); }
};

struct StaleCase {
    // Also becomes part of the test's name, for which gtest accepts only letters, digits and
    // underscores.
    const char* name;
    const char* relative;  // appended to the root (or absolute when starting with '!')
    const char* line;      // expected log line, "" for none
    StaleBundle outcome;
};

class StaleGuardTest : public StaleTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleGuardTest, Guards) {
    const QString rel = QString::fromUtf8(GetParam().relative);
    // A leading ! is cut off and the rest taken as an absolute path. Anything else is glued to the
    // root as it stands, so "/" gives the root with a trailing slash.
    const QString path = rel.startsWith(QLatin1Char('!')) ? rel.mid(1) : root + rel;
    // Remembered before the call, so that a refused folder can be shown to survive it. In these
    // cases that matters for the root itself.
    const bool existed = QFileInfo(path).isDir();
    LogTail log;
    EXPECT_EQ(removeStaleBundle(path, root + QStringLiteral("/New.app"), root), GetParam().outcome);
    const QStringList entries = log.entries();
    const QString expected = QString::fromUtf8(GetParam().line);
    if (expected.isEmpty())
        EXPECT_TRUE(entries.isEmpty()) << entries.join(QLatin1Char('|')).toStdString();
    else
        EXPECT_EQ(entries, QStringList{expected.arg(path)});
    if (existed) {
        EXPECT_TRUE(QFileInfo::exists(path));
    }
}

// The test creates nothing below the root, so the results also fix the order of the checks. /Foo
// gives notBundle, /Old/Foo.app notDirectChild and /New.app samePlace although none of them
// exists; only a path that passes those checks, such as /Gone.app, is reported missing.
INSTANTIATE_TEST_SUITE_P(
    Paths, StaleGuardTest,
    ::testing::Values(
        StaleCase{"OutsideRoot", "!/Applications/Foo.app", "[stale] 설치 루트 밖 — skip (%1)",
                  StaleBundle::outsideRoot},
        StaleCase{"Nested", "/Old/Foo.app", "[stale] 설치 루트 직계 아님 — skip (%1)", StaleBundle::notDirectChild},
        StaleCase{"RootItself", "/", "[stale] 설치 루트 직계 아님 — skip (%1)", StaleBundle::notDirectChild},
        StaleCase{"TrailingSlash", "/Foo.app/", "[stale] 설치 루트 직계 아님 — skip (%1)", StaleBundle::notDirectChild},
        StaleCase{"NotABundle", "/Foo", "[stale] .app 아님 — skip (%1)", StaleBundle::notBundle},
        StaleCase{"Missing", "/Gone.app", "", StaleBundle::missing},
        StaleCase{"SameAsNew", "/New.app", "", StaleBundle::samePlace}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaleTest, RemovesAnOldBundleAndOnlyThat) {
    makeBundle(root + QStringLiteral("/Old.app"), QStringLiteral("1"));
    makeBundle(root + QStringLiteral("/New.app"), QStringLiteral("2"));
    LogTail log;
    EXPECT_EQ(removeStaleBundle(root + QStringLiteral("/Old.app"), root + QStringLiteral("/New.app"), root),
              StaleBundle::removed);
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Old.app")));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/New.app")).isDir());
    EXPECT_EQ(log.entries(),
              QStringList{QStringLiteral("[stale] 옛 설치본 제거 → ") + root + QStringLiteral("/Old.app")});
}

// Set aside for removal after the launch: under a backup name of the new bundle's, which
// the next run clears should this one be killed first.
TEST_F(StaleTest, SetAsideUnderTheNewBundlesBackupName) {
    makeBundle(root + QStringLiteral("/Old.app"), QStringLiteral("1"));
    makeBundle(root + QStringLiteral("/New.app"), QStringLiteral("2"));
    // Passing this pointer changes the outcome from deleting to renaming: the result is setAside,
    // and the new path is written here for a later removal.
    std::optional<QString> aside;
    EXPECT_EQ(removeStaleBundle(root + QStringLiteral("/Old.app"), root + QStringLiteral("/New.app"), root, &aside),
              StaleBundle::setAside);
    ASSERT_TRUE(aside);
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Old.app")));
    EXPECT_EQ(versionOf(*aside), QStringLiteral("1"));
    // The recovery is told only about New.app, and finds the old bundle because its new name is
    // built from New.app and not from Old.app.
    EXPECT_EQ(interruptedBackups(root, {QStringLiteral("New.app")}), QStringList{QFileInfo(*aside).fileName()});
    // The place of New.app is taken, so the recovery deletes the backup instead of moving it back.
    restoreInterruptedPlacement(root, {QStringLiteral("New.app")});
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("New.app")});
}

TEST_F(StaleTest, LinkedBundleLosesOnlyTheLink) {
    // A second scratch folder keeps the link's target outside the root, where a deletion that
    // followed the link would do its damage.
    ScratchDir elsewhere;
    makeBundle(elsewhere.file(QStringLiteral("Keep.app")), QStringLiteral("1"));
    QFile::link(elsewhere.file(QStringLiteral("Keep.app")), root + QStringLiteral("/Old.app"));
    EXPECT_EQ(removeStaleBundle(root + QStringLiteral("/Old.app"), root + QStringLiteral("/New.app"), root),
              StaleBundle::removed);
    // Asks about the entry itself; exists would follow the link and answer for the target.
    EXPECT_FALSE(QFileInfo(root + QStringLiteral("/Old.app")).isSymLink());
    EXPECT_EQ(versionOf(elsewhere.file(QStringLiteral("Keep.app"))), QStringLiteral("1"))
        << "the link's target survives";
}

TEST(SafeDelete, MissingThingsAreFine) {
    ScratchDir dir;
    // A missing path counts as already deleted, so callers can clean up without checking first.
    EXPECT_NO_THROW(safeDelete(dir.file(QStringLiteral("none.zip"))));
    EXPECT_NO_THROW(safeDeleteDir(dir.file(QStringLiteral("none"))));
    writeFile(dir.file(QStringLiteral("a.zip")), "x");
    writeFile(dir.file(QStringLiteral("d/e/f")), "x");
    safeDelete(dir.file(QStringLiteral("a.zip")));
    safeDeleteDir(dir.file(QStringLiteral("d")));
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

}  // namespace

namespace {

TEST_F(StaleTest, AnotherSpellingOfTheNewFolderIsKept) {
    makeBundle(root + QStringLiteral("/Corvane.app"), QStringLiteral("2"));
    // As a case-insensitive volume would give it: a second path to the same folder.
    QFile::link(root + QStringLiteral("/Corvane.app"), root + QStringLiteral("/corvane.app"));
    LogTail log;
    // The two paths differ as text but lead to one folder, so the comparison has to look at the
    // folder and not at the spelling. Taken for an old bundle on a case-insensitive volume, this
    // path would cost the user the new one. Unlike the case of equal text, this one is logged.
    EXPECT_EQ(removeStaleBundle(root + QStringLiteral("/corvane.app"), root + QStringLiteral("/Corvane.app"), root),
              StaleBundle::samePlace);
    EXPECT_EQ(
        log.entries(),
        QStringList{
            QStringLiteral("[stale] 새 설치본과 같은 폴더 — skip (%1)").arg(root + QStringLiteral("/corvane.app"))});
    EXPECT_EQ(versionOf(root + QStringLiteral("/Corvane.app")), QStringLiteral("2"));
}

// What the recovery of an interrupted update may touch: only <known>.app_bak_<13 digits>.
TEST_F(StaleTest, RecoveryTouchesOnlyItsOwnBackups) {
    makeBundle(root + QStringLiteral("/Corvane.app_bak_1797400000000"), QStringLiteral("1"));    // ours, place empty
    makeBundle(root + QStringLiteral("/Corvane.app_bak_20240101"), QStringLiteral("user"));      // the user's own
    makeBundle(root + QStringLiteral("/Other.app_bak_1797400000000"), QStringLiteral("other"));  // an unknown bundle
    makeBundle(root + QStringLiteral("/Old.app"), QStringLiteral("2"));
    makeBundle(root + QStringLiteral("/Old.app_bak_1797400000001"), QStringLiteral("1"));  // ours, place taken
    LogTail log;
    // Two names are known. The Corvane.app backup with 13 digits goes back to its empty place, and
    // the Old.app backup is deleted because version 2 is already there. The backup ending in
    // 20240101 has only 8 digits, and Other.app is not in the list, so both stay.
    restoreInterruptedPlacement(root, {QStringLiteral("Corvane.app"), QStringLiteral("Old.app")});
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Corvane.app"), QStringLiteral("Corvane.app_bak_20240101"),
                           QStringLiteral("Old.app"), QStringLiteral("Other.app_bak_1797400000000")}));
    EXPECT_EQ(versionOf(root + QStringLiteral("/Corvane.app")), QStringLiteral("1"));
    EXPECT_EQ(versionOf(root + QStringLiteral("/Old.app")), QStringLiteral("2"));
    // One line for each of the two backups acted on; the two left alone are not mentioned.
    EXPECT_EQ(log.entries().size(), 2) << log.entries().join(QLatin1Char('\n')).toStdString();
}

}  // namespace

// --- the placement's intent, read back after a crash ---

namespace {

constexpr char kStaging[] = ".corvane-staging-1700000000000";
// Ends in 13 digits, the form a backup name must have to be accepted by the recovery.
constexpr char kBackup[] = "Corvane.app_bak_1700000000001";

// Uses lstat, so for a link it gives the number of the link itself. The result is 0 when the path
// cannot be read.
std::uint64_t inodeOf(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? std::uint64_t(status.st_ino) : 0;
}

// A root as a crash may leave it: the old bundle (1) and the new one (2) wherever the
// case puts them, and the intent the run wrote before it moved anything.
struct CrashedRoot {
    // The order of these members matters: root is built from dir, and the three paths from root.
    ScratchDir dir;
    QString root = dir.file(QStringLiteral("root"));
    QString destination = root + QStringLiteral("/Corvane.app");
    QString staged = root + QLatin1Char('/') + QLatin1String(kStaging) + QStringLiteral("/Corvane.app");
    QString backup = root + QLatin1Char('/') + QLatin1String(kBackup);
    PlacementIntent intent;

    // The intent is written while both bundles are still in their first places. An inode number
    // stays with a folder when it is renamed on the same file system, so the two numbers recorded
    // here still identify the new and the old bundle after any of the moves a test makes.
    CrashedRoot() {
        makeBundle(destination, QStringLiteral("1"));
        makeBundle(staged, QStringLiteral("2"));
        // The names are relative to the root. The inode of the new bundle comes before that of the
        // old one; exchanging them would make each bundle pass for the other.
        intent = PlacementIntent{QLatin1String(kStaging),
                                 QStringLiteral("2"),
                                 QLatin1String(kStaging) + QStringLiteral("/Corvane.app"),
                                 QStringLiteral("Corvane.app"),
                                 QLatin1String(kBackup),
                                 inodeOf(staged),
                                 inodeOf(destination)};
        writePlacementIntent(root, QStringLiteral("corvane"), intent);
    }
    // The middle of the name is the key given to writePlacementIntent, so the two must agree for
    // the tests to look at the right file.
    QString intentFile() const { return root + QStringLiteral("/.corvane-placement.json"); }
};

}  // namespace

// Each state a placement's steps can leave: recovery ends with one whole bundle at the
// destination, the one the crash left there, and the intent gone.
TEST(PlacementIntent, EveryStepsStateEndsWithAWholeBundle) {
    const struct {
        const char* name;
        // Moves the bundles to where one particular step would have left them; the intent on disk
        // stays as the constructor wrote it.
        std::function<void(CrashedRoot&)> crash;
        const char* version;  // at the destination afterwards
        const char* said;
    } cases[] = {
        {"beforeTheSwap", [](CrashedRoot&) {}, "1", "[journal] 중단된 설치를 되돌림: "},
        {"swapped", [](CrashedRoot& c) { ASSERT_TRUE(exchangeEntries(c.staged, c.destination)); }, "2",
         "[journal] 중단된 설치를 마저 끝냄: "},
        {"swappedAndSetAside",
         [](CrashedRoot& c) {
             // After the exchange the staged path holds version 1, so the rename that follows
             // moves the old bundle, not the new one, to the backup name.
             ASSERT_TRUE(exchangeEntries(c.staged, c.destination));
             renameEntry(c.staged, c.backup, true);
         },
         "2", "[journal] 중단된 설치를 마저 끝냄: "},
        {"setAsideOnly", [](CrashedRoot& c) { renameEntry(c.destination, c.backup, true); }, "1",
         "[journal] 중단된 설치를 되돌림: 옛 번들을 되살림 → "},
        {"movedInTwoSteps",
         [](CrashedRoot& c) {
             // The two-step road ends in the same folder state as a swap followed by setting
             // aside. The case before it stops after the first rename, when the destination is
             // empty, and there the old bundle is brought back even though the new one is still
             // staged.
             renameEntry(c.destination, c.backup, true);
             renameEntry(c.staged, c.destination, true);
         },
         "2", "[journal] 중단된 설치를 마저 끝냄: "},
    };
    // The version expected follows the destination: once version 2 is there the placement is
    // finished, otherwise it is undone and version 1 stays or returns.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashedRoot crashed;
        c.crash(crashed);
        LogTail log;
        recoverPlacement(crashed.root, QStringLiteral("corvane"));
        EXPECT_EQ(versionOf(crashed.destination), QString::fromLatin1(c.version));
        EXPECT_TRUE(log.has(QString::fromUtf8(c.said) + crashed.destination))
            << log.entries().join(QLatin1Char('\n')).toStdString();
        // The backup name must be free whichever way it went: not used yet, moved back to the
        // destination, or deleted.
        EXPECT_FALSE(QFileInfo::exists(crashed.backup));
        // The intent must go with the recovery, or the next run would act again on moves that are
        // already settled.
        EXPECT_FALSE(QFileInfo::exists(crashed.intentFile()));
    }
}

// An intent this run cannot trust changes nothing; the names decide after it.
TEST(PlacementIntent, OneThatCannotBeTrustedIsIgnored) {
    const struct {
        const char* name;
        std::function<void(CrashedRoot&)> spoil;
        // The start of the reason in the log line. It shows that the intent was turned down for
        // the damage done here and not for some other cause; the link case pins down only the
        // opening bracket.
        const char* why;
    } cases[] = {
        {"notJson", [](CrashedRoot& c) { writeFile(c.intentFile(), "{\"format\":1,"); }, "(JSON: "},
        {"destinationOutside",
         [](CrashedRoot& c) {
             // Points one level above the root. The other fields keep their valid values, as in
             // the next two cases, so only the altered one can be the reason.
             c.intent.destination = QStringLiteral("../Corvane.app");
             writePlacementIntent(c.root, QStringLiteral("corvane"), c.intent);
         },
         "(destination)"},
        {"backupOfAnother",
         [](CrashedRoot& c) {
             // A plain name inside the root, but not one of the form Corvane.app_bak_ and 13
             // digits. Obeyed as a backup, it would expose a folder of the user's to removal.
             c.intent.backup = QStringLiteral("Documents");
             writePlacementIntent(c.root, QStringLiteral("corvane"), c.intent);
         },
         "(backup)"},
        {"stagedElsewhere",
         [](CrashedRoot& c) {
             c.intent.staged = QStringLiteral("../../home/Corvane.app");
             writePlacementIntent(c.root, QStringLiteral("corvane"), c.intent);
         },
         "(staged)"},
        {"aLink",
         [](CrashedRoot& c) {
             // The real file has to go first, since symlink fails when the name is already taken.
             QFile::remove(c.intentFile());
             ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(c.intentFile()).constData()), 0);
         },
         "("},
        {"another users",
         [](CrashedRoot& c) {
             if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
             ASSERT_EQ(::chown(QFile::encodeName(c.intentFile()).constData(), 65534, 65534), 0);
             // The root is given to uid 0 so that the owner of the intent file is the one thing
             // out of place.
             ASSERT_EQ(::chown(QFile::encodeName(c.root).constData(), 0, 0), 0);
         },
         "(another user's)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashedRoot crashed;
        // As after the swap: obeying a forged intent would remove or move a whole bundle.
        ASSERT_TRUE(exchangeEntries(crashed.staged, crashed.destination));
        // Version 2 is now at the destination and version 1 under the backup name, a state the
        // recovery would finish by deleting the backup if it believed the intent. Both being there
        // at the end proves that it was ignored.
        renameEntry(crashed.staged, crashed.backup, true);
        // Runs after the moves, yet the intent it rewrites still holds the inode numbers taken at
        // the start, which remain right for both bundles.
        c.spoil(crashed);
        LogTail log;
        recoverPlacement(crashed.root, QStringLiteral("corvane"));
        EXPECT_TRUE(log.has(QStringLiteral("[journal] 배치 계획을 믿을 수 없어 무시함 ") + QLatin1String(c.why)))
            << log.entries().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(versionOf(crashed.destination), QStringLiteral("2"));
        EXPECT_EQ(versionOf(crashed.backup), QStringLiteral("1"));
        // A rejected intent is left on disk too. The link is asked about first because exists
        // follows links and would report on the target.
        EXPECT_TRUE(QFileInfo(crashed.intentFile()).isSymLink() || QFileInfo::exists(crashed.intentFile()));
    }
}
