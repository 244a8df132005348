/*
 * Checks the wording and code of the failure types by running one parameterised body over a table
 * of factories. Each row builds a new failure, which the body reads through its own methods and
 * again through the free functions failureText and failureCode, so both routes have to agree. Two
 * plain tests cover what the table leaves out: an exception from outside the Failure hierarchy,
 * and the form of a captured trace.
 */
#include "shared/failures.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <functional>
#include <memory>
#include <stdexcept>

#include "shared/cancellation.h"

using namespace vantle;

namespace {

// Each kind's text form and code, as the screen, the log and tests read them.
struct KindCase {
    const char* name;
    // A factory instead of a finished object, because a unique_ptr member would make the row
    // uncopyable and the table is passed by value. It returns the base type, so the body sees a
    // failure only through Failure's interface.
    std::function<std::unique_ptr<Failure>()> make;
    const char* text;
    FailureCode code;
};

class FailureKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(FailureKindTest, TextAndCode) {
    const std::unique_ptr<Failure> failure = GetParam().make();
    EXPECT_EQ(failure->text(), QString::fromUtf8(GetParam().text));
    EXPECT_EQ(failureText(*failure), failure->text());
    EXPECT_EQ(failure->code(), GetParam().code);
    EXPECT_EQ(failureCode(*failure), GetParam().code);
    // Compares characters, not pointers. The Korean rows pass only if what() gives UTF-8.
    EXPECT_STREQ(failure->what(), GetParam().text);
}

template <typename T, typename... Args>
std::function<std::unique_ptr<Failure>()> make(Args... args) {
    // Captures by copy because the lambda runs long after make() has returned; references to args
    // would dangle by then.
    return [=] { return std::make_unique<T>(args...); };
}

const QString kUrl = QStringLiteral("https://h/a.zip");
// The argument with a space shows that the command is joined with plain spaces and no quoting: cp,
// -R and "a b" read as "cp -R a b".
const QStringList kArgs{QStringLiteral("-R"), QStringLiteral("a b")};

// Rows that pass no code pin the constructor's default, such as transport for NetworkFailure, and
// the rows beside them show that a given code replaces it. A null URL still leaves its brackets,
// as in "m ()". The row names become test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureKindTest,
    ::testing::Values(
        KindCase{"State", make<StateFailure>(QStringLiteral("boom")), "State failure: boom", FailureCode::unspecified},
        KindCase{"StateWithCode", make<StateFailure>(QStringLiteral("sha256 불일치"), FailureCode::digestMismatch),
                 "State failure: sha256 불일치", FailureCode::digestMismatch},
        KindCase{"Http", make<HttpFailure>(QStringLiteral("다운로드 실패 404"), kUrl, FailureCode::downloadStatus),
                 "HTTP failure: 다운로드 실패 404 (https://h/a.zip)", FailureCode::downloadStatus},
        KindCase{"HttpWithoutUrl", make<HttpFailure>(QStringLiteral("m"), QString()), "HTTP failure: m ()",
                 FailureCode::unspecified},
        KindCase{"Type", make<TypeFailure>(QStringLiteral("\"url\" must be a string")),
                 "Type failure: \"url\" must be a string", FailureCode::wrongType},
        KindCase{"Format", make<FormatFailure>(QStringLiteral("not JSON")), "Format failure: not JSON",
                 FailureCode::malformedDocument},
        KindCase{"Network", make<NetworkFailure>(QStringLiteral("reset"), kUrl),
                 "Network failure: reset (https://h/a.zip)", FailureCode::transport},
        KindCase{"NetworkStalled", make<NetworkFailure>(QStringLiteral("연결이 멈춤"), kUrl, FailureCode::stalled),
                 "Network failure: 연결이 멈춤 (https://h/a.zip)", FailureCode::stalled},
        KindCase{"FileSystem",
                 make<FileSystemFailure>(QStringLiteral("cannot write: No space"), QStringLiteral("/c/a")),
                 "File system failure: cannot write: No space (/c/a)", FailureCode::fileSystem},
        KindCase{"Archive", make<ArchiveFailure>(QStringLiteral("damaged"), QStringLiteral("/c/a.zip")),
                 "Archive failure: damaged (/c/a.zip)", FailureCode::archiveDamaged},
        KindCase{"ProcessTrimsItsMessage",
                 make<ProcessFailure>(QStringLiteral("cp"), kArgs, QStringLiteral("  no such file\n")),
                 "Process failure: no such file (command: cp -R a b)", FailureCode::programFailed},
        KindCase{"ProgramStart", make<ProgramStartFailure>(QStringLiteral("/x"), kArgs, QStringLiteral("not found")),
                 "Program start failure: not found (command: /x -R a b)", FailureCode::programStart},
        KindCase{"Cancelled", make<CancelledFailure>(), "Cancelled: the installer window was closed",
                 FailureCode::cancelled}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Failures, OtherExceptionsHaveNoCodeOrTrace) {
    const std::runtime_error error("plain");
    EXPECT_EQ(failureText(error), QStringLiteral("Failure: plain"));
    EXPECT_EQ(failureCode(error), FailureCode::unspecified);
    EXPECT_EQ(failureTrace(error), QStringLiteral("(no trace)"));
}

// The trace is composed by the installer itself, not parsed out of a platform's text:
// every frame has the same form wherever it runs.
TEST(Failures, TraceFramesHaveOneForm) {
    const StateFailure failure(QStringLiteral("x"));
    const QStringList frames = failure.trace().split(QLatin1Char('\n'));
    // Splitting an empty trace still gives one empty string, so a minimum of two also rules out a
    // trace with nothing in it.
    ASSERT_GE(frames.size(), 2);
    const QRegularExpression form(QStringLiteral(R"(^#(\d+) (.+\(.*\+0x[0-9a-f]+\)|\?\?) \[0x[0-9a-f]+\]$)"));
    for (int i = 0; i < frames.size(); ++i) {
        const QRegularExpressionMatch match = form.match(frames[i]);
        ASSERT_TRUE(match.hasMatch()) << frames[i].toStdString();
        // Numbers must count up from 0 without gaps, in the order of the lines.
        EXPECT_EQ(match.captured(1).toInt(), i);
    }
    EXPECT_TRUE(failure.trace().contains(QStringLiteral("failures_test"))) << "frames name their object file";
}

}  // namespace
