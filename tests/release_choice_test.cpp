// Which release a machine takes: its rollout draw, the macOS it runs, the channel it
// follows; and the install id and channel files behind them.
#include "decide/release_choice.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "shared/failures.h"
#include "support/log_tail.h"
#include "support/scratch.h"
#include "support/target.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// Fixed install ids in the form installId() produces, 32 lowercase hex digits. Since the draw
// depends only on id and version, a fixed id lets each case know in advance which side of a
// percentage it lands on.
const QString kZeros = QStringLiteral("00000000000000000000000000000000");
const QString kCounting = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kOnes = QStringLiteral("ffffffffffffffffffffffffffffffff");

// Draws of fixed ids (SHA-256 of "<id>:<version>", first 8 bytes big-endian, mod 100),
// worked out apart from this code; then inside at N exactly when the draw is below N.
TEST(Rollout, DrawsAreFixedPerMachineAndRelease) {
    // One id draws 84 for 2.0.0 but 51 for 2.1.0, because the version is part of the hashed text.
    // The Choice cases below lean on these values: kZeros is outside at 50 % and inside at 99 %,
    // kOnes is outside at 14 % and inside at 15 %.
    EXPECT_EQ(rolloutDraw(kZeros, QStringLiteral("2.0.0")), 84);
    EXPECT_EQ(rolloutDraw(kZeros, QStringLiteral("2.1.0")), 51);
    EXPECT_EQ(rolloutDraw(kCounting, QStringLiteral("2.0.0")), 72);
    EXPECT_EQ(rolloutDraw(kOnes, QStringLiteral("2.0.0")), 14);
    EXPECT_EQ(rolloutDraw(kOnes, QStringLiteral("2.1.0")), 43);
    // Two releases pick different machines: of a hundred ids, about half are inside each
    // release's 50 %, and not the same half.
    int insideBoth = 0, insideA = 0, insideB = 0;
    for (int i = 0; i < 100; ++i) {
        // Ids are the loop counter in hex, zero-padded to 32 digits (99 becomes ...63), so the
        // counts are the same on every run and the loose bounds below cannot fail by chance.
        const QString id = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
        const bool a = rolloutDraw(id, QStringLiteral("2.0.0")) < 50;
        const bool b = rolloutDraw(id, QStringLiteral("3.0.0")) < 50;
        insideA += a;
        insideB += b;
        insideBoth += a && b;
    }
    EXPECT_GT(insideA, 30);
    EXPECT_GT(insideB, 30);
    // Were the version left out of the hash, a and b would agree for each id and insideBoth would
    // equal both counts. Strictly less than the smaller one means each release has machines that
    // the other leaves out.
    EXPECT_LT(insideBoth, std::min(insideA, insideB));
}

// Builds the current release's asset, by default with a 1.0.0 to fall back on. No percentage means
// no staged rollout, and no minimum means no macOS requirement; withPrevious = false leaves
// nothing to fall back on.
PlatformAsset asset(std::optional<int> percent, std::optional<QString> minimum = std::nullopt,
                    std::optional<QString> previousMinimum = std::nullopt, bool withPrevious = true) {
    PlatformAsset current;
    // The .invalid domain never resolves, so these addresses serve only as placeholders.
    current.url = QStringLiteral("https://example.invalid/b.zip");
    current.rolloutPercent = percent;
    current.minimumSystemVersion = minimum;
    if (withPrevious) {
        auto previous = std::make_shared<PreviousRelease>();
        previous->version = QStringLiteral("1.0.0");
        previous->asset.url = QStringLiteral("https://example.invalid/a.zip");
        previous->asset.minimumSystemVersion = previousMinimum;
        current.previous = previous;
    }
    return current;
}

struct ChoiceCase {
    const char* name;
    PlatformAsset asset;
    MachineFacts machine;
    std::optional<ReleaseChoice::Take> take;  // absent: refused
    const char* line;                         // logged, "" for none
    DecisionReason reason = DecisionReason::latest;
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, TakesWhatTheMachineMayRun) {
    AppManifest manifest;
    manifest.latestVersion = QStringLiteral("2.0.0");
    LogTail log;
    const ChoiceCase& given = GetParam();
    if (!given.take) {
        try {
            chooseRelease(manifest, given.asset, given.machine);
            ADD_FAILURE() << "chosen";
        } catch (const StateFailure& failure) {
            EXPECT_EQ(failure.code(), FailureCode::systemTooOld);
            EXPECT_EQ(failure.message(), QString::fromUtf8(given.line));
        }
        return;
    }
    const ReleaseChoice choice = chooseRelease(manifest, given.asset, given.machine);
    EXPECT_EQ(int(choice.take), int(*given.take));
    EXPECT_EQ(int(choice.reason), int(given.reason));
    if (*given.line) {
        EXPECT_TRUE(log.has(QString::fromUtf8(given.line))) << log.entries().join(QLatin1Char('\n')).toStdString();
    }
}

using T = ReleaseChoice::Take;
const std::optional<QString> kNone;
// The default channel is an empty name, the same value requestedChannel() gives when no channel is
// asked for.
const QString kDefault;

INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    ::testing::Values(
        ChoiceCase{
            "EveryMachineWithoutAShare", asset(std::nullopt), {kZeros, kNone, kNone, kDefault, kNone}, T::current, ""},
        ChoiceCase{"NobodyAtZero",
                   asset(0),
                   {kOnes, kNone, kNone, kDefault, kNone},
                   T::previous,
                   "[rollout] 2.0.0 의 단계적 배포 0% 밖 (이 컴퓨터의 추첨 14)",
                   DecisionReason::outsidePrevious},
        ChoiceCase{"InsideWhenTheDrawIsBelow",
                   asset(15),
                   {kOnes, kNone, kNone, kDefault, kNone},
                   T::current,
                   "[rollout] 2.0.0 의 단계적 배포 15% 안 (이 컴퓨터의 추첨 14)",
                   DecisionReason::insideRollout},
        ChoiceCase{"OutsideAtItsOwnDraw",
                   asset(14),
                   {kOnes, kNone, kNone, kDefault, kNone},
                   T::previous,
                   "[rollout] 이전 릴리스 1.0.0 을 설치함",
                   DecisionReason::outsidePrevious},
        ChoiceCase{"EveryoneBelowAHundred",
                   asset(99),
                   {kZeros, kNone, kNone, kDefault, kNone},
                   T::current,
                   "",
                   DecisionReason::insideRollout},
        ChoiceCase{"OutsideOverAnOlderOne",
                   asset(50),
                   {kZeros, kNone, QStringLiteral("0.9.0"), kDefault, kNone},
                   T::previous,
                   "[rollout] 이전 릴리스 1.0.0 을 설치함",
                   DecisionReason::outsidePrevious},
        ChoiceCase{"OutsideWithThePreviousInstalled",
                   asset(50),
                   {kZeros, kNone, QStringLiteral("1.0.0"), kDefault, kNone},
                   T::installed,
                   "[rollout] 설치된 1.0.0 을 그대로 실행함",
                   DecisionReason::outsideKept},
        ChoiceCase{
            "NeverLosesWhatItHas", asset(0), {kZeros, kNone, QStringLiteral("2.0.0"), kDefault, kNone}, T::current, ""},
        ChoiceCase{"TooNewThePreviousFits",
                   asset(std::nullopt, QStringLiteral("15.0"), QStringLiteral("14.0")),
                   {kZeros, QStringLiteral("14.6"), kNone, kDefault, kNone},
                   T::previous,
                   "[system] 2.0.0 의 macOS 15.0 이상이 필요함 (이 Mac: 14.6) — 이전 릴리스 1.0.0 을 설치함",
                   DecisionReason::systemPrevious},
        ChoiceCase{"TooNewKeepsTheInstalled",
                   asset(std::nullopt, QStringLiteral("15.0"), QStringLiteral("15.0")),
                   {kZeros, QStringLiteral("14.6"), QStringLiteral("1.0.0"), kDefault, kNone},
                   T::installed,
                   "[system] 2.0.0 의 macOS 15.0 이상이 필요함 (이 Mac: 14.6) — 설치된 1.0.0 을 그대로 실행함",
                   DecisionReason::systemKept},
        ChoiceCase{"TooNewAndNothingInstalled",
                   asset(std::nullopt, QStringLiteral("15.0"), std::nullopt, false),
                   {kZeros, QStringLiteral("14.6"), kNone, kDefault, kNone},
                   std::nullopt,
                   "macOS 15.0 이상이 필요함 (이 Mac: 14.6)"},
        ChoiceCase{"NewEnough",
                   asset(std::nullopt, QStringLiteral("14.0")),
                   {kZeros, QStringLiteral("14.0"), kNone, kDefault, kNone},
                   T::current,
                   ""},
        ChoiceCase{"BackToTheDefaultChannelKeepsTheBeta",
                   asset(std::nullopt),
                   {kZeros, kNone, QStringLiteral("2.1.0-beta.1"), kDefault, QStringLiteral("beta")},
                   T::installed,
                   "[channel] 채널이 바뀜 (beta → default): 설치된 2.1.0-beta.1 이 2.0.0 보다 높아 그대로 실행함",
                   DecisionReason::channelKept}),
    [](const auto& info) { return std::string(info.param.name); });

// The app writes the channel file; anything but a plain name is the default channel.
TEST(Channel, FromTheAppsFile) {
    ScratchDir home;
    // HOME points into the scratch directory, so the store is read there and not in the real
    // user's home.
    const EnvGuard homeVariable("HOME", home.path().toUtf8());
    const ReleaseTarget target = testTarget();
    const QString file = home.file(QStringLiteral(".vantle-store/channel/") + target.appId);
    struct Row {
        // Absent means no file at all, which differs from an empty file: the first is silently the
        // default, the second is reported as an invalid name.
        std::optional<QByteArray> text;
        const char* channel;
        const char* line;
    };
    // Surrounding whitespace is trimmed, so "  beta\n" gives beta. The word default maps to the
    // empty name without a log line, while "Beta!" is rejected and falls back.
    for (const Row& row : {Row{std::nullopt, "", ""}, Row{QByteArray("  beta\n"), "beta", "[channel] beta 채널을 따름"},
                           Row{QByteArray("default\n"), "", ""},
                           Row{QByteArray("Beta!"), "", "[channel] 채널 이름이 올바르지 않음 — 기본 채널을 따름"},
                           Row{QByteArray(""), "", "[channel] 채널 이름이 올바르지 않음 — 기본 채널을 따름"}}) {
        // Clears the file of the row before, so a row without text really runs with none. The
        // result is ignored because the first row has nothing to remove.
        QFile::remove(file);
        if (row.text) writeFile(file, *row.text);
        LogTail log;
        EXPECT_EQ(requestedChannel(target), QString::fromUtf8(row.channel));
        if (*row.line) {
            EXPECT_TRUE(log.has(QString::fromUtf8(row.line))) << row.channel;
        }
    }
}

// The unpacked bundle's own minimum counts too: the manifest could be wrong.
TEST(StagedBundle, ItsOwnMinimumMustFit) {
    ScratchDir dir;
    const QString bundle = dir.file(QStringLiteral("Corvane.app"));
    makeBundle(bundle, QStringLiteral("2.0.0"));
    // Passing means returning without a throw; a bundle that declares no minimum fits any system.
    requireBundleFitsSystem(bundle, QStringLiteral("13.0"));  // none declared
    // Rewrites the plist with a 15.0 minimum slipped in ahead of the closing tag, keeping the
    // version as it was.
    writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
              plistWithVersion(QStringLiteral("2.0.0"))
                  .replace(QStringLiteral("</dict>"),
                           QStringLiteral("\t<key>LSMinimumSystemVersion</key>\n\t<string>15.0</string>\n</dict>"))
                  .toUtf8());
    requireBundleFitsSystem(bundle, QStringLiteral("15.1"));
    requireBundleFitsSystem(bundle, std::nullopt);  // not told: nothing to compare
    try {
        // 14.6 is below the declared 15.0, and the refusal carries the same code and wording as
        // the one chooseRelease() gives for the manifest's minimum.
        requireBundleFitsSystem(bundle, QStringLiteral("14.6"));
        ADD_FAILURE() << "taken";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::systemTooOld);
        EXPECT_EQ(failure.message(), QStringLiteral("macOS 15.0 이상이 필요함 (이 Mac: 14.6)"));
    }
}

// Drawn once and kept; a damaged file is replaced.
TEST(InstallId, DrawnOnceAndKept) {
    ScratchDir home;
    const EnvGuard homeVariable("HOME", home.path().toUtf8());
    const QString id = installId();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(installId(), id);
    // The stored form is the id plus one newline, so reading it back has to allow for that
    // newline.
    EXPECT_EQ(readFile(home.file(QStringLiteral(".vantle-store/install-id"))), id.toLatin1() + '\n');
    writeFile(home.file(QStringLiteral(".vantle-store/install-id")), "not an id\n");
    // The id must be read from the file again on this call: one remembered in memory would come
    // back unchanged and fail the next check.
    const QString redrawn = installId();
    EXPECT_NE(redrawn, id);
    // The replacement has to be written back too, otherwise each call after the damage would draw
    // another id and the machine's rollout draws would shift.
    EXPECT_EQ(installId(), redrawn);
}

}  // namespace
