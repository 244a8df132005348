/*
 * Reruns the current test in a child process under other ids and turns the child's exit state and
 * printed output into expectations of the calling test.
 */
#include "support/unprivileged.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>

namespace vantle::test {

bool ranAsOtherUser(const OtherUser& user) {
    // The child is no longer root, so it returns here and runs the test body; this is what ends
    // the recursion.
    if (::geteuid() != 0) return false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name =
        QStringLiteral("%1.%2").arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()));
    QStringList groups;
    for (const unsigned group : user.groups) groups << QString::number(group);
    QStringList arguments{QStringLiteral("--reuid=%1").arg(user.uid), QStringLiteral("--regid=%1").arg(user.gid)};
    arguments << (groups.isEmpty() ? QStringLiteral("--clear-groups")
                                   : QStringLiteral("--groups=") + groups.join(QLatin1Char(',')));
    // The same binary is started with a filter naming just this test.
    arguments << QCoreApplication::applicationFilePath() << QStringLiteral("--gtest_filter=") + name;
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("setpriv"), arguments);
    // True even on failure: the caller must not go on to run the body as root.
    if (!child.waitForStarted(10'000)) {
        ADD_FAILURE() << "setpriv could not be started";
        return true;
    }
    const bool ended = child.waitForFinished(300'000);
    if (!ended) {
        child.kill();
        child.waitForFinished(5000);
    }
    const QByteArray output = child.readAll();
    EXPECT_TRUE(ended) << "timed out as uid " << user.uid;
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << "as uid " << user.uid << ":\n" << output.toStdString();
    // A test the child skipped would pass here unnoticed.
    EXPECT_FALSE(output.contains("[  SKIPPED ]")) << output.toStdString();
    // Exit code 0 alone would also come from a filter that matched no test.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return true;
}

}  // namespace vantle::test
