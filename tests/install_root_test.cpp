// The shared install root as hostile ground: what another user (or administrator) can
// plant there must not make a run write, change the mode of, or remove anything of
// someone else's.
#include "root/install_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "place/install_lock.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "stage/archive.h"
#include "support/async.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/unprivileged.h"

using namespace vantle;
using namespace vantle::test;

namespace {

const Cancellation never;

mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// A root as /Applications is: group-writable.
QString sharedRoot(const ScratchDir& dir) {
    const QString root = dir.file(QStringLiteral("Applications/vantle"));
    QDir().mkpath(root);
    ::chmod(QFile::encodeName(root).constData(), 0775);
    return root;
}

// What another user may have put where the root's lock file goes.
struct PlantedLock {
    const char* name;
    std::function<void(const QString& lock, const QString& victim)> plant;
};

class RootLockRefuses : public ::testing::TestWithParam<PlantedLock> {};

// Refused before anything is written: the victim keeps its bytes, and the run says why.
TEST_P(RootLockRefuses, APlantedLockFile) {
    ScratchDir dir;
    const QString root = sharedRoot(dir);
    const QString victim = dir.file(QStringLiteral("victim/secret"));
    writeFile(victim, "a root-only file\n");
    GetParam().plant(installRootLockPath(root), victim);
    try {
        runTask(acquireInstallRootLock(root, never, {}), std::chrono::seconds(20));
        ADD_FAILURE() << "taken";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::lockFileUntrusted);
        EXPECT_TRUE(failure.message().startsWith(QStringLiteral("설치 위치의 잠금 파일을 믿을 수 없음 (")))
            << failure.text().toStdString();
    }
    EXPECT_EQ(readFile(victim), QByteArray("a root-only file\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootLockRefuses,
    ::testing::Values(PlantedLock{"HardLinkToAnotherFile",
                                  [](const QString& lock, const QString& victim) {
                                      ASSERT_EQ(::link(QFile::encodeName(victim).constData(),
                                                       QFile::encodeName(lock).constData()),
                                                0);
                                  }},
                      PlantedLock{"Pipe",
                                  [](const QString& lock, const QString&) {
                                      ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0666), 0);
                                  }},
                      // made by a member of the group, open to everyone: anyone could hold it
                      PlantedLock{"ReadableByOthers",
                                  [](const QString& lock, const QString&) {
                                      writeFile(lock, "");
                                      ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0644), 0);
                                  }},
                      PlantedLock{"OwnedOutsideTheRootsGroup",
                                  [](const QString& lock, const QString&) {
                                      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
                                      writeFile(lock, "");
                                      ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), 60123, 60123), 0);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A lock file this run makes is the root's group's only, and carries the maker's pid; one
// made before is used as it is, never written.
TEST(RootLock, MadeForTheGroupOnlyAndOthersNeverWritten) {
    ScratchDir dir;
    const QString root = sharedRoot(dir);
    const QString lock = installRootLockPath(root);
    {
        const std::unique_ptr<InstallLock> held = runTask(acquireInstallRootLock(root, never, {}));
        ASSERT_TRUE(held);
        EXPECT_EQ(modeOf(lock) & 07777, mode_t(0660));
        EXPECT_EQ(readFile(lock).trimmed().toLongLong(), qint64(::getpid()));
    }
    writeFile(lock, "12345\n");  // as a run of another user leaves it
    const std::unique_ptr<InstallLock> again = runTask(acquireInstallRootLock(root, never, {}));
    ASSERT_TRUE(again);
    EXPECT_EQ(readFile(lock), QByteArray("12345\n"));
}

// A run that holds the root for too long (stuck, or another user's flock) ends the wait
// with a failure naming it, instead of a window that waits for good.
TEST(RootLock, AWaitIsBoundedAndNamesTheHolder) {
    ScratchDir dir;
    const QString root = sharedRoot(dir);
    const QString lock = installRootLockPath(root);
    runTask(acquireInstallRootLock(root, never, {})).reset();  // made as a run makes it
    QProcess holder;
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("--exclusive"), lock, QStringLiteral("sleep"), QStringLiteral("30")});
    ASSERT_TRUE(holder.waitForStarted(5000));
    // Wait (bounded) until the holder has it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool free = true; free && std::chrono::steady_clock::now() < deadline;) {
        const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
        free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) QThread::msleep(20);
    }
    std::optional<qint64> told;
    try {
        runTask(acquireInstallRootLock(
                    root, never, [&](std::optional<qint64> pid) { told = pid; }, std::chrono::seconds(1)),
                std::chrono::seconds(20));
        ADD_FAILURE() << "taken";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::installRootBusy);
        EXPECT_EQ(failure.message(),
                  QStringLiteral("다른 설치가 %1 을 1초 넘게 잠그고 있음 (pid %2) — 그 설치가 끝난 뒤 다시 시도하세요")
                      .arg(root)
                      .arg(holder.processId()));
    }
    EXPECT_EQ(told, std::optional<qint64>(holder.processId()));
    holder.kill();
    holder.waitForFinished(5000);
}

// Leftovers of another user in the root stay: a planted "staging folder" is not for this
// run to empty (or to make writable on its way).
TEST(RootLeftovers, OnlyOursOrTheRootOwnersAreCleared) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    ScratchDir dir;
    const QString root = sharedRoot(dir);
    const QString ours = root + QStringLiteral("/.corvane-staging-1700000000001");
    const QString theirs = root + QStringLiteral("/.corvane-staging-1700000000002");
    writeFile(ours + QStringLiteral("/x"), "x");
    writeFile(theirs + QStringLiteral("/Corvane.app/Contents/y"), "y");
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 60123, 60123), 0);
    LogTail log;
    removeLeftoverStaging(root, QStringLiteral("corvane"));
    EXPECT_FALSE(QFileInfo::exists(ours));
    EXPECT_TRUE(QFileInfo::exists(theirs + QStringLiteral("/Corvane.app/Contents/y")));
    EXPECT_TRUE(log.has(QStringLiteral("[staging] 다른 사용자의 임시 폴더 — 건너뜀 (") + theirs));
}

// Removal never changes a mode through a link: a folder the owner cannot enter is opened
// up by its descriptor, and a link inside is removed, not followed.
TEST(RemoveTree, OpensLockedFoldersByDescriptorAndNeverFollowsLinks) {
    RUN_AS_OTHER_USER();
    ScratchDir dir;
    const QString victim = dir.file(QStringLiteral("home/.profile"));
    writeFile(victim, "export PATH\n");
    ::chmod(QFile::encodeName(victim).constData(), 0600);
    const QString tree = dir.file(QStringLiteral("left"));
    writeFile(tree + QStringLiteral("/locked/inner/file"), "x");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                        QFile::encodeName(tree + QStringLiteral("/locked/link")).constData()),
              0);
    ::chmod(QFile::encodeName(tree + QStringLiteral("/locked/inner")).constData(), 0);
    ::chmod(QFile::encodeName(tree + QStringLiteral("/locked")).constData(), 0);
    removeTree(tree);
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_EQ(modeOf(victim) & 07777, mode_t(0600));
    EXPECT_EQ(readFile(victim), QByteArray("export PATH\n"));
}

// The staging folder is this user's alone, even in a group-writable root, and work done
// through its descriptor stays in it when its name is swapped for a link: folders made,
// an archive unpacked (into the empty folder, and into one that holds something), and
// the swap is caught before the tree is reached by its name again.
TEST(Staging, PrivateAndHeldByDescriptor) {
    ScratchDir dir;
    const QString root = sharedRoot(dir);
    for (const QString& name : {QStringLiteral("Foo.app"), QStringLiteral("Bar.app")}) {
        makeBundle(dir.file(QStringLiteral("src/") + name), QStringLiteral("1.0"));
        QFile::link(QStringLiteral("MacOS"),
                    dir.file(QStringLiteral("src/") + name + QStringLiteral("/Contents/link")));
        makeZip(dir.file(name + QStringLiteral(".zip")), dir.file(QStringLiteral("src")), {name});
    }
    const StagingDir staging(root, QStringLiteral("corvane"), 1700000000003);
    EXPECT_EQ(modeOf(staging.path()) & 07777, mode_t(0700));
    staging.requireInPlace();
    const QString moved = root + QStringLiteral("/moved-away");
    const QString victim = dir.file(QStringLiteral("victim"));
    QDir().mkpath(victim);
    ASSERT_EQ(::rename(QFile::encodeName(staging.path()).constData(), QFile::encodeName(moved).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(staging.path()).constData()), 0);
    runTask(extractZipAt(dir.file(QStringLiteral("Foo.app.zip")), staging.fd(), staging.path(), never));
    ASSERT_TRUE(makeFolders("Corvane.app/Contents", staging.fd()));
    runTask(extractZipAt(dir.file(QStringLiteral("Bar.app.zip")), staging.fd(), staging.path(), never));
    for (const char* made : {"Corvane.app/Contents", "Foo.app/Contents/MacOS", "Bar.app/Contents/MacOS"})
        EXPECT_TRUE(QFileInfo(moved + QLatin1Char('/') + QLatin1String(made)).isDir()) << made;
    EXPECT_TRUE(QFileInfo(moved + QStringLiteral("/Bar.app/Contents/link")).isSymLink());
    EXPECT_TRUE(QDir(victim).isEmpty());
    EXPECT_THROW(staging.requireInPlace(), FileSystemFailure);
}

}  // namespace
