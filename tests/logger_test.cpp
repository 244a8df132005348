/*
 * Drives the logger with a settable clock, a scratch folder and a temporary file as its console,
 * so that stamps, file names and bytes can be compared exactly. Each write goes to the console and
 * to a file named after a date, and the tests check both sides where they differ: the console
 * still gets the entry when the folder or the file cannot be used. Stamps follow the process's
 * time zone, so the tests that compare them hold a UtcZone while they run.
 */
#include "shared/logger.h"

#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "shared/failures.h"
#include "support/scratch.h"

using namespace vantle;
using namespace std::chrono;
using vantle::test::ScratchDir;

namespace {

// Log stamps are local time; pin the zone so the cases are exact.
class UtcZone {
public:
    // Both members read the environment before the body changes it. tzset() makes the C library
    // take up the new TZ, which changing the variable alone does not guarantee.
    UtcZone() : saved_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", "UTC");
        tzset();
    }
    ~UtcZone() {
        // qgetenv() gives an empty array for an unset variable as well as an empty one, so had_
        // decides whether TZ is restored or removed.
        if (had_)
            qputenv("TZ", saved_);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray saved_;
    bool had_;
};

class FakeClock : public Clock {
public:
    TimePoint now() const override { return at; }
    // Tests set this between writes, and the next entry takes its stamp from it.
    TimePoint at;
};

// timegm() reads the fields as UTC whatever TZ says, so the parameter table below can call this
// outside a UtcZone. The struct counts years from 1900 and months from 0: March 2025 is stored as
// 125 and 2. The microseconds are added afterwards because time_t here carries whole seconds.
TimePoint utc(int year, int month, int day, int h, int m, int s, int micros) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm)) + microseconds(micros);
}

struct StampCase {
    const char* name;
    TimePoint time;
    const char* stamp;
};

class StampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampTest, Formats) {
    UtcZone zone;
    EXPECT_EQ(formatLocalStamp(GetParam().time), QString::fromLatin1(GetParam().stamp));
}

// The fraction has three digits when the microseconds are a multiple of 1000, otherwise six:
// 589000 gives .589, 0 gives .000 and 7 gives .000007.
INSTANTIATE_TEST_SUITE_P(
    Stamps, StampTest,
    ::testing::Values(StampCase{"Micros", utc(2025, 3, 14, 9, 26, 53, 589793), "2025-03-14T09:26:53.589793"},
                      StampCase{"ZeroMicrosDropped", utc(2025, 3, 14, 9, 26, 53, 589000), "2025-03-14T09:26:53.589"},
                      StampCase{"AllZero", utc(2025, 1, 2, 0, 0, 0, 0), "2025-01-02T00:00:00.000"},
                      StampCase{"SmallMicros", utc(2025, 1, 2, 23, 59, 59, 7), "2025-01-02T23:59:59.000007"}),
    [](const auto& info) { return std::string(info.param.name); });

// Member order matters: logger comes last because it is built from clock and console. Its folder
// callback captures this, so a Fixture must stay where it was built.
struct Fixture {
    UtcZone zone;
    ScratchDir dir;
    FakeClock clock;
    std::FILE* console = std::tmpfile();
    Logger logger{clock, [this] { return dir.path(); }, console};
    ~Fixture() { std::fclose(console); }

    // Returns all console output so far, since it reads from the start. The flush and rewind are
    // also what a C stream needs between writing and reading.
    QByteArray consoleText() {
        std::fflush(console);
        std::rewind(console);
        QByteArray text;
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, console)) text.append(buffer, qsizetype(n));
        return text;
    }
};

TEST(Logger, WritesConsoleAndDatedFile) {
    Fixture f;
    f.clock.at = utc(2025, 3, 14, 9, 26, 53, 589793);
    f.logger.write(QStringLiteral("x"));
    EXPECT_EQ(f.consoleText(), QByteArray("[2025-03-14T09:26:53.589793] x\n"));
    EXPECT_EQ(vantle::test::readFile(f.dir.file(QStringLiteral("2025-03-14.log"))),
              QByteArray("[2025-03-14T09:26:53.589793] x\n"));
}

// The file is chosen at the first write and then kept: the second entry is stamped the 15th but
// lands in the file of the 14th, and no second file appears.
TEST(Logger, MidnightKeepsTheFirstDatesFile) {
    Fixture f;
    f.clock.at = utc(2025, 3, 14, 23, 59, 59, 999000);
    f.logger.write(QStringLiteral("before"));
    f.clock.at = utc(2025, 3, 15, 0, 0, 0, 1000);
    f.logger.write(QStringLiteral("after"));
    EXPECT_EQ(vantle::test::readFile(f.dir.file(QStringLiteral("2025-03-14.log"))),
              QByteArray("[2025-03-14T23:59:59.999] before\n[2025-03-15T00:00:00.001] after\n"));
    EXPECT_FALSE(QFile::exists(f.dir.file(QStringLiteral("2025-03-15.log"))));
}

TEST(Logger, FailureEntryCarriesTextAndTrace) {
    Fixture f;
    f.clock.at = utc(2025, 3, 14, 9, 26, 53, 0);
    f.logger.write(QStringLiteral("install/launch failed"), StateFailure(QStringLiteral("boom")));
    const QString text = QString::fromUtf8(vantle::test::readFile(f.dir.file(QStringLiteral("2025-03-14.log"))));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Stops the test before lines[1] is indexed. An entry line, one frame line and the piece after
    // a final newline already make three.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0],
              QStringLiteral("[2025-03-14T09:26:53.000] install/launch failed :: State failure: boom [code 0]"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("#0 "))) << lines[1].toStdString();
}

// Line breaks and control characters in the text must come out as visible escapes: a newline as \n
// in two characters, the escape byte as \x1b. Without that, the second stamp would start a line of
// its own and read as a real entry. The failure's message gets the same treatment, while its trace
// may still span lines.
TEST(Logger, OutsideTextCannotForgeLines) {
    Fixture f;
    f.clock.at = utc(2025, 3, 14, 9, 26, 53, 0);
    f.logger.write(QStringLiteral("[stale] 옛 설치본 제거 → /A/x\n[2025-03-14T09:26:54.000] exit(0)\x1b[2J"));
    f.logger.write(QStringLiteral("failed"), StateFailure(QStringLiteral("bad\nname")));
    const QStringList lines = QString::fromUtf8(vantle::test::readFile(f.dir.file(QStringLiteral("2025-03-14.log"))))
                                  .split(QLatin1Char('\n'));
    EXPECT_EQ(lines[0],
              QStringLiteral("[2025-03-14T09:26:53.000] [stale] 옛 설치본 제거 → /A/x\\n[2025-03-14T09:26:54.000] "
                             "exit(0)\\x1b[2J"));
    EXPECT_EQ(lines[1], QStringLiteral("[2025-03-14T09:26:53.000] failed :: State failure: bad\\nname [code 0]"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("#0 "))) << "only the trace spans lines";
}

TEST(Logger, UnresolvableFolderStillReachesConsoleAndRetries) {
    UtcZone zone;
    ScratchDir dir;
    FakeClock clock;
    clock.at = utc(2025, 3, 14, 9, 0, 0, 0);
    int attempts = 0;
    bool homeKnown = false;
    std::FILE* console = std::tmpfile();
    Logger logger(
        clock,
        [&]() -> QString {
            ++attempts;
            if (!homeKnown) throw StateFailure(QStringLiteral("HOME/USERPROFILE 환경변수 없음"));
            return dir.path();
        },
        console);
    EXPECT_NO_THROW(logger.write(QStringLiteral("first")));
    // A failed lookup must not be remembered, or the second write would not ask for the folder
    // again.
    EXPECT_FALSE(logger.cachedFile().has_value());
    homeKnown = true;
    logger.write(QStringLiteral("second"));
    // One call for each write. The first entry is not replayed once the folder is known, so the
    // file holds only the second.
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(vantle::test::readFile(dir.file(QStringLiteral("2025-03-14.log"))),
              QByteArray("[2025-03-14T09:00:00.000] second\n"));
    std::fclose(console);
}

// The folder resolves here but the file cannot be opened, so the error must stay inside write()
// and the console copy must survive.
TEST(Logger, UnwritableFileIsSkippedSilently) {
    Fixture f;
    f.clock.at = utc(2025, 3, 14, 9, 0, 0, 0);
    QDir().mkpath(f.dir.file(QStringLiteral("2025-03-14.log")));  // a folder where the file should be
    EXPECT_NO_THROW(f.logger.write(QStringLiteral("still printed")));
    EXPECT_TRUE(f.consoleText().contains("still printed"));
}

TEST(Logger, ProcessLogWithoutHomeNeverThrows) {
    // Both variables are cleared, since either one could supply the home folder.
    vantle::test::EnvGuard home("HOME", std::nullopt);
    vantle::test::EnvGuard profile("USERPROFILE", std::nullopt);
    EXPECT_NO_THROW(log(QStringLiteral("no home")));
}

}  // namespace
