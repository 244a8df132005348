/*
 * Checks what AppState writes to and reads from the installation record, and what
 * readInstalledVersion finds in an app bundle. The record tests point HOME at a scratch folder,
 * then compare the returned value, the file and the log lines. A record without a path is silently
 * absent, while unreadable content is logged, and neither may throw. Each LogTail is created
 * before the call whose lines it must show.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

#include "release/bundle.h"
#include "shared/runtime_paths.h"
#include "state/app_state.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/target.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// Member order matters: guard reads home.path() while it is constructed, so home must be declared
// first; guard is then also destroyed before the folder it points to.
class RecordTest : public ::testing::Test {
protected:
    ScratchDir home;
    EnvGuard guard{"HOME", home.path().toUtf8()};
    QString recordPath() const { return recordPathUnder(home.path()); }
    const ReleaseTarget target = testTarget();
};

TEST_F(RecordTest, WritesOneExactLine) {
    LogTail log;
    const QString path = QStringLiteral("/Applications/vantle/코르바네 \"Q\".app");
    AppState(target).keepRecord(path, QStringLiteral("2.4.1"));
    const QByteArray text = readFile(recordPath());
    // `$` also matches before a final newline, so the separate endsWith check is needed to rule
    // one out. The quotes in the path must be escaped in the file, and the fraction of a second
    // may have three or six digits.
    const QRegularExpression form(
        QStringLiteral("^\\{\"path\":\"/Applications/vantle/코르바네 \\\\\"Q\\\\\"\\.app\",\"version\":\"2\\.4\\.1\","
                       "\"updatedAt\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?\"\\}$"));
    EXPECT_TRUE(form.match(QString::fromUtf8(text)).hasMatch()) << text.toStdString();
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_TRUE(log.has(QStringLiteral("설치 기록 → %1 (v2.4.1)").arg(path)));
    EXPECT_EQ(AppState(target).record()->path, path);  // and it reads back
    EXPECT_TRUE(QDir(home.file(QStringLiteral(".vantle-store/installed"))).entryList(QDir::Files) ==
                QStringList{QStringLiteral("corvane.json")})
        << "no temporary left beside the record";
}

TEST_F(RecordTest, WriteFailureIsLoggedAndIgnored) {
    // A directory in the way makes the write fail even for root, whom file permissions would not
    // stop.
    QDir().mkpath(recordPath());  // a folder where the file should be
    LogTail log;
    EXPECT_NO_THROW(AppState(target).keepRecord(QStringLiteral("/Applications/vantle/Foo.app"), QStringLiteral("1")));
    EXPECT_TRUE(log.has(QStringLiteral("설치 기록 쓰기 실패 (무시) :: ")));
    EXPECT_FALSE(log.has(QStringLiteral("설치 기록 →")));
}

TEST_F(RecordTest, MissingRecordIsSilentlyAbsent) {
    LogTail log;
    EXPECT_EQ(AppState(target).record(), std::nullopt);
    // The test body makes no folder, so asking for a record must leave the directory in place even
    // when there is nothing to read.
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral(".vantle-store/installed"))).isDir());
    EXPECT_EQ(log.entries().size(), 0);
}

// path and logsFailure are separate because nullopt has two causes: no usable path, which is
// silent, and unreadable content, which is logged.
struct ReadCase {
    const char* name;
    QByteArray content;
    std::optional<QString> path;
    bool logsFailure;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside RecordTest's.
class RecordReadTest : public RecordTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RecordReadTest, Reads) {
    writeFile(recordPath(), GetParam().content);
    LogTail log;
    const auto record = AppState(target).record();
    EXPECT_EQ(record ? std::optional<QString>(record->path) : std::nullopt, GetParam().path);
    EXPECT_EQ(log.has(QStringLiteral("설치 기록 읽기 실패 (무시) :: ")), GetParam().logsFailure);
    if (!GetParam().logsFailure) {
        EXPECT_EQ(log.entries().size(), 0);
    }
}

// EmptyPathBeforeBadVersion fixes the order of checks: version 3 is a failure beside a real path,
// but an empty path makes the record absent before the version counts. A null version passes like
// a missing one. In EscapedAndUnicode the escapes become é and a plain slash. A zero-byte file is
// a logged failure, unlike a missing file.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordReadTest,
    ::testing::Values(ReadCase{"EmptyObject", "{}", std::nullopt, false},
                      ReadCase{"EmptyPath", R"({"path":""})", std::nullopt, false},
                      ReadCase{"NullPath", R"({"path":null,"version":"1"})", std::nullopt, false},
                      ReadCase{"EmptyPathBeforeBadVersion", R"({"path":"","version":3})", std::nullopt, false},
                      ReadCase{"VersionNumber", R"({"path":"/A/Foo.app","version":3})", std::nullopt, true},
                      ReadCase{"PathNumber", R"({"path":7})", std::nullopt, true},
                      ReadCase{"NoVersion", R"({"path":"/A/Foo.app"})", QStringLiteral("/A/Foo.app"), false},
                      ReadCase{"UpdatedAtIgnored", R"({"updatedAt":5,"x":[1],"path":"/A/Foo.app","version":null})",
                               QStringLiteral("/A/Foo.app"), false},
                      ReadCase{"EscapedAndUnicode", "{\"path\":\"/A/\\u00e9\\/\xEC\xBD\x94.app\"}",
                               QString::fromUtf8("/A/\xC3\xA9/\xEC\xBD\x94.app"), false},
                      ReadCase{"Array", R"(["/A/Foo.app"])", std::nullopt, true},
                      ReadCase{"NotJson", "{\"path\":\"/A", std::nullopt, true},
                      ReadCase{"Empty", "", std::nullopt, true},
                      ReadCase{"NotUtf8", "{\"path\":\"/A/\xFF.app\"}", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlistCase {
    const char* name;
    QByteArray text;
    std::optional<QString> version;
};

class VersionProbeTest : public ::testing::TestWithParam<PlistCase> {};

TEST_P(VersionProbeTest, ReadsFirstMatch) {
    ScratchDir dir;
    writeFile(dir.file(QStringLiteral("Foo.app/Contents/Info.plist")), GetParam().text);
    EXPECT_EQ(readInstalledVersion(dir.file(QStringLiteral("Foo.app"))), GetParam().version);
}

// An empty string element is no match, so EmptyThenLater goes on to 5. Text is returned raw:
// blanks and &amp; stay as written. Huge puts the key behind 4 MiB of blanks, so a reader that
// stops at that size would miss it.
INSTANTIATE_TEST_SUITE_P(
    Plists, VersionProbeTest,
    ::testing::Values(
        PlistCase{"LineBreakAndTab", "<key>CFBundleShortVersionString</key>\n\t<string>2.4.1</string>",
                  QStringLiteral("2.4.1")},
        PlistCase{"NoSpace", "<key>CFBundleShortVersionString</key><string>3</string>", QStringLiteral("3")},
        PlistCase{"BlanksKept", "<key>CFBundleShortVersionString</key> <string> 2.4.1 </string>",
                  QStringLiteral(" 2.4.1 ")},
        PlistCase{"EmptyThenLater",
                  "<key>CFBundleShortVersionString</key><string></string><key>CFBundleShortVersionString</"
                  "key><string>5</string>",
                  QStringLiteral("5")},
        PlistCase{"EmptyOnly", "<key>CFBundleShortVersionString</key><string></string>", std::nullopt},
        PlistCase{"EntityNotDecoded", "<key>CFBundleShortVersionString</key><string>1&amp;2</string>",
                  QStringLiteral("1&amp;2")},
        PlistCase{"CaseSensitive", "<key>cfbundleshortversionstring</key><string>1</string>", std::nullopt},
        PlistCase{"Binary", QByteArray("bplist00\xD1\x01\x02_\x10\x1a", 14) + QByteArray(40, '\xFF'), std::nullopt},
        PlistCase{"NotUtf8", "<key>CFBundleShortVersionString</key><string>1\xFF</string>", std::nullopt},
        PlistCase{"Huge", QByteArray(4 * 1024 * 1024, ' ') + "<key>CFBundleShortVersionString</key><string>9</string>",
                  QStringLiteral("9")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionProbe, MissingPlistIsAbsent) {
    ScratchDir dir;
    QDir().mkpath(dir.file(QStringLiteral("Foo.app/Contents")));
    // A bundle without a plist and a bundle that does not exist give the same nullopt.
    EXPECT_EQ(readInstalledVersion(dir.file(QStringLiteral("Foo.app"))), std::nullopt);
    EXPECT_EQ(readInstalledVersion(dir.file(QStringLiteral("None.app"))), std::nullopt);
}

}  // namespace
