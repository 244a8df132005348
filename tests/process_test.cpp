// External programs: what a child gets from us and what we keep of it.
#include "shared/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "support/async.h"
#include "support/scratch.h"

using namespace vantle;
using namespace vantle::test;

namespace {

TEST(RunToCompletion, KeepsOnlyTheTailOfStandardError) {
    const ProcessOutcome outcome = runTask(runToCompletion(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("head -c 300000 /dev/zero | tr '\\0' x >&2; "
                                                                         "echo END >&2; exit 3")}));
    EXPECT_EQ(outcome.exitCode, 3);
    // The limit allows one character more than the kept tail, for the "…" that marks the cut. END
    // is written after the 300,000 x's, so finding it proves that the end was kept and not the
    // start.
    EXPECT_LE(outcome.standardError.size(), kStandardErrorKept + 1);
    EXPECT_TRUE(outcome.standardError.startsWith(QStringLiteral("…")));
    EXPECT_TRUE(outcome.standardError.endsWith(QStringLiteral("xxxEND\n")));
}

// The lock descriptor reaches children run to completion, never detached ones (the
// launched app must not hold the install lock).
TEST(RunToCompletion, ChildrenRunToCompletionInheritTheRegisteredDescriptor) {
    ScratchDir dir;
    // O_CLOEXEC closes the descriptor at a child's exec, so a child that still sees it was handed
    // it deliberately and did not merely inherit it.
    const int fd =
        ::open(QFile::encodeName(dir.file(QStringLiteral("lock"))).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    addDescriptorForChildren(fd);
    // The first arg() fills %1 with the descriptor number; the later one fills %2 with the file to
    // touch.
    const QString probe = QStringLiteral("test -e /proc/$$/fd/%1 && touch '%2'").arg(fd);
    EXPECT_EQ(runTask(runToCompletion(QStringLiteral("/bin/sh"),
                                      {QStringLiteral("-c"), probe.arg(dir.file(QStringLiteral("waited")))}))
                  .exitCode,
              0);
    startDetached(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), probe.arg(dir.file(QStringLiteral("detached"))) +
                                             QStringLiteral("; touch '%1'").arg(dir.file(QStringLiteral("ran")))});
    // "ran" is touched after the probe whether or not the probe succeeds, so once it exists the
    // absence of "detached" is a result and not just a slow child.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(dir.file(QStringLiteral("ran"))); }, 10'000));
    removeDescriptorForChildren(fd);
    ::close(fd);
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("waited"))));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("detached"))));
}

}  // namespace
