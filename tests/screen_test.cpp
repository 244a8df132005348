/*
 * Tests the installer's window at three depths: the screen state alone, the real window rendered
 * offscreen and read back by its pixels, and the finished app bundle. Progress events go into
 * BootstrapScreenState, which works out status, title, fraction and error, and the window then
 * redraws its widgets from that state at a bounded rate. So checks on the state can follow an
 * update directly, while checks on pixels, labels or accessibility first spin the event loop. The
 * WindowShot fixture owns the app and its helpers, and the bar, line and accessibility fixtures
 * build on it. The tests need a running QApplication, and the bundle tests need the built app on
 * disk.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/bootstrap_screen.h"
#include "app/indicators_p.h"
#include "app/installer_app.h"
#include "net/http_client.h"
#include "pipeline/progress_text.h"
#include "release/bundle.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "support/async.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"
#include "transfer/downloader.h"

using namespace vantle;
using namespace std::chrono_literals;

namespace {

// --- the state's updates, as a table of events and the fields they leave ---

struct Step {
    // Chooses which method of the state the step calls. The event below is read for progress
    // alone; its default value lets the other kinds be written as {Step::failure}.
    enum Kind { progress, running, failure, takeDown } kind;
    InstallProgress event{InstallProgress(InstallStage::fetchingManifest)};
};

// What the state must show after the last step. The strings are UTF-8 literals, and an empty
// fraction means that no share of the download is known.
struct Fields {
    const char* status;
    const char* title;
    std::optional<double> fraction{};
    bool showBar;
    bool hasError;
};

// One row of the table. redraws is the exact number of times the state must call its redraw
// callback over all steps, so a missing call fails as well as a needless one.
struct UpdateCase {
    const char* name;
    std::vector<Step> steps;
    Fields expected;
    int redraws;
};

// Progress as a run announces it: a stage, the download's bytes, the name, the version.
InstallProgress announced(InstallStage stage) { return InstallProgress(stage); }
InstallProgress downloading(const char* appName) {
    InstallProgress event(InstallStage::downloading);
    event.appName = QString::fromUtf8(appName);
    return event;
}
InstallProgress waitingFor(const char* appName) {
    InstallProgress event(InstallStage::waitingForAppToQuit);
    event.appName = QString::fromUtf8(appName);
    return event;
}
// An empty total stands for a download of unknown size, which the status shows as "?": 2,048 bytes
// without a total read "2.0KB/?".
InstallProgress downloaded(std::int64_t received, std::optional<std::int64_t> total) {
    InstallProgress event(InstallStage::downloading);
    event.download = DownloadProgress{received, total};
    return event;
}
// A download at a fraction of a million bytes.
InstallProgress downloadedShare(double fraction) { return downloaded(std::llround(fraction * 1e6), 1'000'000); }
// The version goes into the status line, and the road picks its wording: a fresh install, an
// already current one and a repaired one each read differently.
InstallProgress done(const char* version, InstallRoad road) {
    InstallProgress event(InstallStage::done);
    event.version = QString::fromUtf8(version);
    event.road = road;
    return event;
}

// Lets the table pass an event on its own; it fills in the kind that goes with it.
Step progress(const InstallProgress& event) { return {Step::progress, event}; }

class ScreenUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

// Plays a case's steps in order on one state and looks at the fields only after the last, so a
// case with two steps tests what the second leaves of the first. FailureDuringDownload, for
// instance, keeps the fraction 0.4 but hides the bar.
TEST_P(ScreenUpdateTest, LeavesFields) {
    int redraws = 0;
    // The callback only counts here, so the state is tested without any window. The counter is
    // declared first because the callback holds a reference to it.
    BootstrapScreenState state(QStringLiteral("corvane"), [&] { ++redraws; });
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
            case Step::progress:
                state.applyProgress(step.event);
                break;
            case Step::running:
                state.applyRunning();
                break;
            case Step::failure:
                state.applyFailure(StateFailure(QStringLiteral("boom")));
                break;
            case Step::takeDown:
                state.takeDown();
                break;
        }
    }
    const Fields& e = GetParam().expected;
    EXPECT_EQ(state.status(), QString::fromUtf8(e.status));
    EXPECT_EQ(state.title(), QString::fromUtf8(e.title));
    EXPECT_EQ(state.fraction(), e.fraction);
    EXPECT_EQ(state.showBar(), e.showBar);
    EXPECT_EQ(state.error().has_value(), e.hasError);
    if (e.hasError) {
        // The failure is built from "boom" alone; the prefix comes from its kind and is part of
        // the text the user reads.
        EXPECT_EQ(*state.error(), QStringLiteral("State failure: boom"));
    }
    // In EventsAfterTakeDownChangeNothing this is 1: the first progress counts, while the
    // take-down itself and the two updates after it call nothing.
    EXPECT_EQ(redraws, GetParam().redraws);
}

using S = InstallStage;
// The rows fix a few rules. A total of zero gives no fraction, so nothing is divided by it; 15 of
// 10 bytes stays 1.5 in the state, and limiting it is left to the drawing. The bar shows for
// downloading and extracting, the other stages go without it. The title stays "Vantle" until
// applyRunning changes it to the app's name, and a later failure keeps that name.
INSTANTIATE_TEST_SUITE_P(
    Events, ScreenUpdateTest,
    ::testing::Values(
        UpdateCase{"Initial", {}, {"준비 중...", "Vantle", std::nullopt, false, false}, 0},
        UpdateCase{"FetchingShowsSpinner",
                   {progress(announced(S::fetchingManifest))},
                   {"버전 정보 조회 중...", "Vantle", std::nullopt, false, false},
                   1},
        UpdateCase{"WaitingShowsSpinner",
                   {progress(announced(S::waitingForOtherInstall))},
                   {"다른 설치가 끝나기를 기다리는 중...", "Vantle", std::nullopt, false, false},
                   1},
        UpdateCase{"WaitingForTheAppShowsSpinner",
                   {progress(waitingFor("Corvane"))},
                   {"Corvane 을 종료하면 설치를 계속함", "Vantle", std::nullopt, false, false},
                   1},
        UpdateCase{"DownloadWithoutFraction",
                   {progress(downloading("Corvane"))},
                   {"Corvane 다운로드 중...", "Vantle", std::nullopt, true, false},
                   1},
        UpdateCase{"DownloadTenth",
                   {progress(downloaded(1'048'576, 10'485'760))},
                   {"다운로드 중... 1.0MB/10.0MB", "Vantle", 0.1, true, false},
                   1},
        UpdateCase{"DownloadWithoutTotal",
                   {progress(downloaded(2'048, std::nullopt))},
                   {"다운로드 중... 2.0KB/?", "Vantle", std::nullopt, true, false},
                   1},
        UpdateCase{"DownloadOfZeroTotalHasNoFraction",
                   {progress(downloaded(0, 0))},
                   {"다운로드 중... 0B/0B", "Vantle", std::nullopt, true, false},
                   1},
        UpdateCase{"ExtractingDropsFraction",
                   {progress(downloaded(9, 10)), progress(announced(S::extracting))},
                   {"압축 해제 중...", "Vantle", std::nullopt, true, false},
                   2},
        UpdateCase{"SyncingShowsSpinner",
                   {progress(downloaded(10, 10)), progress(announced(S::syncingUpdater))},
                   {"Updater 모듈 동기화 중...", "Vantle", std::nullopt, false, false},
                   2},
        UpdateCase{"InstallingShowsSpinner",
                   {progress(announced(S::installing))},
                   {"설치 중...", "Vantle", std::nullopt, false, false},
                   1},
        UpdateCase{"DoneShowsSpinner",
                   {progress(done("2.4.1", InstallRoad::fresh))},
                   {"설치 완료 (v2.4.1)", "Vantle", std::nullopt, false, false},
                   1},
        UpdateCase{"DoneAlreadyCurrent",
                   {progress(done("2.4.1", InstallRoad::alreadyCurrent))},
                   {"최신 버전이 이미 설치됨 (v2.4.1)", "Vantle", std::nullopt, false, false},
                   1},
        UpdateCase{"DoneRepaired",
                   {progress(done("2.4.1", InstallRoad::repaired))},
                   {"손상된 파일 복구 완료 (v2.4.1)", "Vantle", std::nullopt, false, false},
                   1},
        UpdateCase{"FractionAboveOneKept",
                   {progress(downloaded(15, 10))},
                   {"다운로드 중... 15B/10B", "Vantle", 1.5, true, false},
                   1},
        UpdateCase{"FailureDuringDownload",
                   {progress(downloaded(4, 10)), {Step::failure}},
                   {"오류 발생", "Vantle", 0.4, false, true},
                   2},
        UpdateCase{"FailureAfterRunning",
                   {progress(done("1", InstallRoad::fresh)), {Step::running}, {Step::failure}},
                   {"오류 발생", "corvane", std::nullopt, false, true},
                   3},
        UpdateCase{"Running",
                   {progress(done("1", InstallRoad::fresh)), {Step::running}},
                   {"실행 중...", "corvane", std::nullopt, false, false},
                   2},
        UpdateCase{"EventsAfterTakeDownChangeNothing",
                   {progress(downloaded(2, 10)), {Step::takeDown}, progress(announced(S::extracting)), {Step::failure}},
                   {"다운로드 중... 2B/10B", "Vantle", 0.2, true, false},
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// The speed and the time left join a download's status line once two seconds of data give
// them, smoothed so a burst moves them only part of the way; the log keeps its words.
TEST(ScreenState, ADownloadShowsItsSpeedAndTimeLeftOnceKnown) {
    // The times are passed in with each update, so the test covers four seconds of download
    // without waiting for them.
    BootstrapScreenState state(QStringLiteral("corvane"), [] {});
    const DownloadSpeed::Clock::time_point t0{};
    constexpr std::int64_t MB = 1'048'576;
    // At 2 s, 16 MB in two seconds give 8.0 MB/s, and the 48 MB left take 6 s. The next second
    // alone brings 24 MB, yet the shown rate rises only to 13.3; the 24 MB left then take 1.8 s,
    // shown as 2. The no-break space keeps the number and the word after it on one line.
    const struct {
        std::chrono::milliseconds at;
        std::int64_t received;
        const char* status;
    } steps[] = {
        {0ms, 0, "다운로드 중... 0B/64.0MB"},
        {1000ms, 8 * MB, "다운로드 중... 8.0MB/64.0MB"},
        {2000ms, 16 * MB, "다운로드 중... 16.0MB/64.0MB · 8.0MB/s · 6초\u00a0남음"},
        {3000ms, 40 * MB, "다운로드 중... 40.0MB/64.0MB · 13.3MB/s · 2초\u00a0남음"},
    };
    for (const auto& step : steps) {
        state.applyProgress(downloaded(step.received, 64 * MB), t0 + step.at);
        EXPECT_EQ(state.status(), QString::fromUtf8(step.status));
    }
    // The log entry is made from the event alone, which carries no speed, so it ends with the
    // plain fraction: 40 / 64 = 0.625.
    EXPECT_EQ(progressLogEntry(downloaded(40 * MB, 64 * MB)),
              QStringLiteral("[install] InstallStage.downloading 다운로드 중... 40.0MB/64.0MB 0.625"));
    // A new try starts the measure over.
    state.applyProgress(downloaded(0, 64 * MB), t0 + 4000ms);
    EXPECT_EQ(state.status(), QStringLiteral("다운로드 중... 0B/64.0MB"));
    // Below a minute only seconds are given. From 60 on both parts are written, even a zero one,
    // and 130 splits into 2 × 60 + 10.
    for (const auto& [seconds, text] : {std::pair{3, "3초"}, std::pair{60, "1분 0초"}, std::pair{130, "2분 10초"}})
        EXPECT_EQ(formatTimeLeft(seconds), QString::fromUtf8(text));
}

TEST(ScreenState, ClosingTheWindowTakesTheScreenDownAndTellsTheSequence) {
    int closes = 0;
    BootstrapScreen screen(QStringLiteral("corvane"));
    screen.state().setCloseHandler([&closes] { ++closes; });
    screen.show();
    // close() delivers the close event before it returns, so the handler's count can be read on
    // the next line without running the event loop.
    screen.close();
    EXPECT_EQ(closes, 1);
    screen.state().applyProgress(downloadedShare(0.5));
    // The update came after the close, so the status must still be the one the state started with.
    EXPECT_EQ(screen.state().status(), QStringLiteral("준비 중...")) << "a closed screen takes no more updates";
}

// Cmd+Q, Quit from the Dock and logout send the application a quit request; left to the
// toolkit it would leave the loop under a running install. It is taken as closing the
// window, and the platform's termination is cancelled.
TEST(ScreenState, AQuitRequestIsTakenAsClosingTheWindow) {
    InstallerApp app(QStringLiteral("corvane"));
    int closes = 0;
    app.screen().state().setCloseHandler([&closes] { ++closes; });
    app.show();
    QEvent quit(QEvent::Quit);
    // sendEvent delivers at once and leaves the event with the caller, which is why it can live on
    // the stack and be examined afterwards.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);  // as the platform sends it
    EXPECT_EQ(closes, 1);
    // A QEvent starts out accepted, so a cleared flag shows that the app itself turned the request
    // down.
    EXPECT_FALSE(quit.isAccepted()) << "the platform cancels its termination";
}

TEST(ScreenState, SequenceStartsBeforeFirstDrawing) {
    // The sequence's first event arrives synchronously, when the app starts it.
    InstallerApp app(QStringLiteral("corvane"));
    // The coroutine runs inside start() up to its first co_await. The event is therefore applied
    // before start() returns, and the checks below need no spin; adding one would hide a sequence
    // that starts late.
    app.start([](BootstrapScreenState& state) -> QCoro::Task<> {
        state.applyProgress(announced(InstallStage::fetchingManifest));
        co_await QCoro::sleepFor(10ms);
    });
    EXPECT_EQ(app.screen().state().status(), QStringLiteral("버전 정보 조회 중..."));
    EXPECT_EQ(app.screen().findChild<QLabel*>(QStringLiteral("status"))->text(),
              QStringLiteral("버전 정보 조회 중..."));
    // Gives the 10 ms sleep time to end, so the sequence finishes while the app and the state it
    // refers to still exist.
    vantle::test::spin(50ms);
}

// --- the real window, rendered offscreen and checked by its pixels ---

class WindowShot : public ::testing::Test {
protected:
    // The application is configured before the window is built, so the widgets are made under
    // those settings. The spin lets the shown window get its first layout and paint before a test
    // measures it.
    void SetUp() override {
        InstallerApp::configure(*qApp);
        app = std::make_unique<InstallerApp>(QStringLiteral("corvane"));
        app->show();
        vantle::test::spin(50ms);
    }

    BootstrapScreenState& state() { return app->screen().state(); }

    // Spins first so that an update just applied has reached the widgets, then grabs the window.
    // The fixed pixel format makes two shots comparable by value. The picture is also kept as a
    // file for a person to look at; whether saving worked does not affect the test.
    QImage shot(const char* name) {
        vantle::test::spin(30ms);
        QImage image = app->screen().grab().toImage().convertToFormat(QImage::Format_RGB32);
        QDir().mkpath(QStringLiteral(VANTLE_TEST_ARTIFACT_DIR));
        image.save(QStringLiteral(VANTLE_TEST_ARTIFACT_DIR "/window-%1.png").arg(QLatin1String(name)));
        return image;
    }

    // Returns an empty rectangle for a hidden widget, so tests use isValid() to ask whether it is
    // shown. A name that does not exist fails the test as well, which keeps a renamed widget from
    // passing as a hidden one. The rectangle is in the parent's coordinates and matches positions
    // in the shot only for direct children of the screen.
    QRect geometryOf(const char* name) {
        auto* widget = app->screen().findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr);
        return widget && widget->isVisible() ? widget->geometry() : QRect();
    }

    // Scales by the device pixel ratio of the grab.
    static QColor at(const QImage& image, int x, int y) {
        // Callers give positions in logical pixels. At a ratio of 2, the point (2, 2) is read from
        // pixel (4, 4).
        const double ratio = image.devicePixelRatio();
        return image.pixelColor(int(x * ratio), int(y * ratio));
    }

    // Compares the area both images share, so a difference in size alone is not counted.
    static int differingPixels(const QImage& a, const QImage& b) {
        int count = 0;
        for (int y = 0; y < std::min(a.height(), b.height()); ++y)
            for (int x = 0; x < std::min(a.width(), b.width()); ++x)
                if (a.pixel(x, y) != b.pixel(x, y)) ++count;
        return count;
    }

    // The wide limits accept white that smoothing has dimmed a little.
    static bool isWhite(const QColor& c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; }
    // A dark grey between the two other colours of the bar's surroundings: the background's 0x11
    // is 17 and falls below the lower limit, the white fill lies far above the upper one.
    static bool isTrack(const QColor& c) { return c.red() > 25 && c.red() < 80 && c.red() == c.blue(); }

    // Made anew for each test in SetUp, so no state carries over from one window to the next.
    std::unique_ptr<InstallerApp> app;
};

TEST_F(WindowShot, BackgroundTitleAndSpinner) {
    const QImage image = shot("initial");
    EXPECT_EQ(at(image, 2, 2), QColor(0x11, 0x11, 0x11));
    EXPECT_EQ(app->screen().windowTitle(), QStringLiteral("Vantle Store"));
    EXPECT_TRUE(geometryOf("spinner").isValid());
    EXPECT_FALSE(geometryOf("progressBar").isValid());
    EXPECT_FALSE(geometryOf("error").isValid());
    // The spinner turns between two frames.
    const QImage whole = shot("spinner-a");
    // Both frames are cut down to the spinner, so a change elsewhere in the window cannot pass for
    // its turning.
    const QRect spinner = geometryOf("spinner");
    const QImage first = whole.copy(spinner);
    vantle::test::spin(250ms);
    const QImage second = shot("spinner-b").copy(spinner);
    EXPECT_GT(differingPixels(first, second), 5);
}

struct BarCase {
    const char* name;
    double fraction;
    // Kept apart from the fraction because the two differ above one: a fraction of 1.7 must draw a
    // bar that is full and no longer.
    double filled;  // expected filled share of the bar
};

class BarShot : public WindowShot, public ::testing::WithParamInterface<BarCase> {};

TEST_P(BarShot, FilledToFraction) {
    // The share becomes bytes of a million, so 1.7 is reported as 1,700,000 of 1,000,000.
    state().applyProgress(downloadedShare(GetParam().fraction));
    const QImage image = shot(GetParam().name);
    const QRect bar = geometryOf("progressBar");
    // Stops the test on a mismatch, since the positions below are worked out from a width of 260.
    ASSERT_EQ(bar.size(), QSize(260, 6));
    const int y = bar.center().y();
    // Where the fill should end. For 0.1 that is 26 pixels from the left, and the checks read at
    // 22 and at 30: four pixels to each side stay clear of the blended edge.
    const int edge = bar.left() + int(260 * GetParam().filled);
    if (GetParam().filled > 0.05) {
        EXPECT_TRUE(isWhite(at(image, edge - 4, y))) << "inside the filled part";
    }
    // A full bar has no bare track; four pixels past its edge would already lie outside the bar.
    if (GetParam().filled < 0.95) {
        EXPECT_TRUE(isTrack(at(image, edge + 4, y))) << "on the bare track";
    }
    // Read three pixels in, past the rounded end, to show that the fill begins at the left.
    EXPECT_TRUE(isWhite(at(image, bar.left() + 3, y)) || GetParam().filled == 0);
}

INSTANTIATE_TEST_SUITE_P(Fractions, BarShot,
                         ::testing::Values(BarCase{"barTenth", 0.1, 0.1}, BarCase{"barHalf", 0.5, 0.5},
                                           BarCase{"barOverOne", 1.7, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowShot, IndeterminateBarMoves) {
    // Extracting shows the bar but gives no fraction, which puts it into its moving form.
    state().applyProgress(announced(InstallStage::extracting));
    const QImage whole = shot("bar-indeterminate-a");  // lays the column out first
    const QRect bar = geometryOf("progressBar");
    ASSERT_TRUE(bar.isValid());
    const QImage first = whole.copy(bar);
    vantle::test::spin(300ms);
    const QImage second = shot("bar-indeterminate-b").copy(bar);
    // No update is applied between the two shots, so the difference comes from the bar's own
    // animation.
    EXPECT_GT(differingPixels(first, second), 5);
}

TEST_F(WindowShot, ErrorReplacesBarInRed) {
    state().applyProgress(downloadedShare(0.4));
    state().applyFailure(
        HttpFailure(QStringLiteral("manifest 조회 실패 404"), QStringLiteral("https://example.invalid/m")));
    const QImage image = shot("error");
    EXPECT_FALSE(geometryOf("progressBar").isValid());
    EXPECT_FALSE(geometryOf("spinner").isValid());
    const QRect error = geometryOf("error");
    ASSERT_TRUE(error.isValid());
    int red = 0;
    for (int y = error.top(); y <= error.bottom(); ++y)
        for (int x = error.left(); x <= error.right(); ++x) {
            const QColor c = at(image, x, y);
            // Strong red with little green and blue: white or grey text has all three about equal
            // and is not counted.
            if (c.red() > 150 && c.green() < 110 && c.blue() < 110) ++red;
        }
    EXPECT_GT(red, 30) << "red error text";
    EXPECT_EQ(app->screen().findChild<QLabel*>(QStringLiteral("status"))->text(), QStringLiteral("오류 발생"));
}

// A slow download as the window shows it: the status line holds the speed and the time
// left, drawn whole (no ellipsis cuts them off at the window's width).
TEST_F(WindowShot, SpeedAndTimeLeftFitTheStatusLine) {
    // The second update is stamped two seconds later instead of being waited for. 2 MB in 2 s make
    // 1.0 MB/s, and the 318 MB left take 318 s, which is 5 × 60 + 18.
    const DownloadSpeed::Clock::time_point t0 = DownloadSpeed::Clock::now();
    constexpr std::int64_t MB = 1'048'576;
    state().applyProgress(downloaded(0, 320 * MB), t0);
    state().applyProgress(downloaded(2 * MB, 320 * MB), t0 + 2s);
    EXPECT_EQ(state().status(), QString::fromUtf8("다운로드 중... 2.0MB/320.0MB · 1.0MB/s · 5분\u00a018초\u00a0남음"));
    const QImage image = shot("speed");
    const QRect status = geometryOf("status");
    auto* label = app->screen().findChild<QLabel*>(QStringLiteral("status"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), state().status());
    // The advance is the text's length on a single line, so twice the label's width is the room
    // that two lines offer.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), status.width() * 2) << "fits in at most two lines";
    int lit = 0;
    // Counts bright points over the whole label. The background is far below 90, so what is
    // counted is text, and a label left blank would give none.
    for (int y = status.top(); y <= status.bottom(); ++y)
        for (int x = status.left(); x <= status.right(); ++x)
            if (at(image, x, y).red() > 90) ++lit;
    EXPECT_GT(lit, 80);
}

// A real download over a line of a given rate, as a person watches the window: the
// layout keeps still as the speed joins the status line, the bar and the byte count keep
// moving between the MiB steps, the rate shows from two seconds of data, and a time left
// such as "1분 12초 남음" stays on one line.
struct LineCase {
    const char* name;
    int chunk;    // bytes sent every delay
    int delayMs;  // 40 KB/s: 4,000 every 100 ms
    // Size of the served archive in bytes. The slow line would need 75 s for its 3,000,000 and is
    // cut off by the cancellation; the fast one sends 192 chunks 32 ms apart and ends by itself
    // after about six seconds.
    qsizetype body;
};

class LineShot : public WindowShot, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineShot, TheWindowKeepsStillAndKeepsMoving) {
    const LineCase& line = GetParam();
    const QByteArray body = vantle::test::noise(line.body, 3);
    // The handler refers to body and line, so both are declared before the server and outlive it.
    vantle::test::FaultServer server([&](const vantle::test::FaultRequest&) {
        return vantle::test::FaultResponse{200, body, true, -1, line.chunk, line.delayMs};
    });
    vantle::test::ScratchDir dir;
    HttpSession session(vantle::test::testTarget().network);
    Cancellation cancellation;
    // One event is kept for the whole download and only its byte count is replaced, so the app's
    // name stays set in every report.
    InstallProgress downloading(InstallStage::downloading);
    downloading.appName = QStringLiteral("Corvane");
    state().applyProgress(downloading);
    const auto tick = [&] { return std::chrono::steady_clock::now(); };
    // Empty until the first report. Sampling waits for it, because the status shown before the
    // first byte has neither byte count nor rate to judge.
    std::optional<std::chrono::steady_clock::time_point> firstByte;
    struct Sample {
        std::chrono::milliseconds sinceFirstByte;
        QString status;
        QRect title, status_, bar;
    };
    std::vector<Sample> samples;
    auto* label = app->screen().findChild<QLabel*>(QStringLiteral("status"));
    ASSERT_NE(label, nullptr);
    QTimer sampler;
    sampler.setInterval(100);
    // Runs on the event loop alongside the download and reads the label and the widgets, not the
    // state, so it records what a person would see.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (!firstByte) return;
        samples.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(tick() - *firstByte), label->text(),
                           geometryOf("title"), geometryOf("status"), geometryOf("progressBar")});
    });
    sampler.start();
    // Six seconds of the line are enough to see it; the rest of a long body is not waited for.
    QTimer::singleShot(8000, [&] { cancellation.request(); });
    // The slow line ends here with the cancellation, which is expected. Any other failure leaves
    // the test and fails it.
    try {
        vantle::test::runTask(downloadZip(
                                  ArchiveDownload{server.url(QStringLiteral("/a.zip")),
                                                  dir.file(QStringLiteral("a.zip")),
                                                  std::nullopt,
                                                  std::nullopt,
                                                  {},
                                                  {}},
                                  [&](const DownloadProgress& bytes) {
                                      if (!firstByte) firstByte = tick();
                                      downloading.download = bytes;
                                      state().applyProgress(downloading);
                                  },
                                  session, cancellation),
                              std::chrono::seconds(60));
    } catch (const CancelledFailure&) {
    }
    sampler.stop();
    shot(line.name);
    // At one sample every 100 ms this is about two seconds of watching. It also guarantees that
    // the front() and back() used below exist.
    ASSERT_GT(samples.size(), 20u);
    // Still: the title, the status area and the bar never move or change size.
    for (const Sample& sample : samples) {
        // Each sample is held against the first one, so even a shift that later goes back is
        // found.
        EXPECT_EQ(sample.title, samples.front().title) << sample.status.toStdString();
        EXPECT_EQ(sample.status_, samples.front().status_) << sample.status.toStdString();
        EXPECT_EQ(sample.bar, samples.front().bar) << sample.status.toStdString();
    }
    // Moving: the byte count changes several times a second, not once a MiB.
    int changes = 0;
    // Adds one for each pair of neighbouring samples whose text differs.
    for (std::size_t i = 1; i < samples.size(); ++i) changes += samples[i].status != samples[i - 1].status;
    const double seconds = double(samples.back().sinceFirstByte.count()) / 1000;
    // Two changes a second are asked for: over 7.8 s that makes at least 15. At 40 KB/s a count
    // that moved once a MiB would change about every 26 s.
    EXPECT_GE(changes, int(seconds * 2)) << "over " << seconds << " s";
    // The rate from two seconds of data, at any speed.
    for (const Sample& sample : samples)
        if (sample.sinceFirstByte >= 3500ms) {
            // Asked for from 3.5 s on rather than from 2 s, which leaves time for the next report,
            // the delayed redraw and the sampling.
            EXPECT_TRUE(sample.status.contains(QStringLiteral("/s")))
                << sample.sinceFirstByte.count() << " ms: " << sample.status.toStdString();
        }
    // The time left on one line, and the whole status in the room it has.
    const QString text = label->text();
    // Index of the first character of the time left, just after the last separator of three
    // characters. Without a separator the search gives -1 and this is 2, which the next check
    // refuses.
    const qsizetype time = text.lastIndexOf(QStringLiteral(" · ")) + 3;
    ASSERT_GT(time, 3) << text.toStdString();
    // Lays the text out again with the label's font, width and word wrap, to learn where the label
    // breaks its lines.
    QTextLayout layout(text, label->font());
    QTextOption wrap(Qt::AlignHCenter);
    wrap.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(wrap);
    layout.beginLayout();
    int lines = 0;
    // createLine() gives an invalid line once all the text is placed. The width has to be set
    // before a line's start is read or the next line is made, since it decides how much text the
    // line takes.
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        row.setLineWidth(label->width());
        ++lines;
        // A line that starts exactly at the time left is fine: the time has then moved down whole.
        // A later start means the break fell inside it.
        if (row.textStart() > time && row.textStart() < text.size()) {
            ADD_FAILURE() << "the time left is broken across lines: " << text.toStdString();
        }
    }
    layout.endLayout();
    EXPECT_LE(lines, 2) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Lines, LineShot,
                         ::testing::Values(LineCase{"line-40kbps", 4'000, 100, 3'000'000},
                                           LineCase{"line-2mbps", 65'536, 32, 12 << 20}),
                         [](const auto& info) {
                             // The case names hold a hyphen, which a test name may not, so the
                             // part after "line-" is turned into a plain name.
                             return std::string(info.param.name).substr(5) == "40kbps" ? std::string("At40KBps")
                                                                                       : std::string("At2MBps");
                         });

TEST_F(WindowShot, KoreanStatusRenders) {
    state().applyProgress(announced(InstallStage::installing));
    const QImage image = shot("korean");
    const QRect status = geometryOf("status");
    int lit = 0;
    for (int y = status.top(); y <= status.bottom(); ++y)
        for (int x = status.left(); x <= status.right(); ++x)
            if (at(image, x, y).red() > 90) ++lit;
    EXPECT_GT(lit, 40) << "glyphs drawn for the Korean status";
    // Needed beside the pixel count, because the boxes drawn for missing glyphs would light pixels
    // too.
    EXPECT_FALSE(QFontDatabase::families(QFontDatabase::Korean).isEmpty()) << "a font with Hangul is installed";
}

}  // namespace

namespace {

// --- HiDPI: drawn at full resolution, not scaled up ---

// Share of aligned 2×2 blocks that are not one colour: a frame drawn at device pixel
// ratio 1 and scaled up has none; one drawn at full resolution has them on every edge.
double unevenBlocks(const QImage& image, const QRect& physical) {
    int uneven = 0, blocks = 0;
    // Rounds the start down to an even pixel so that each block covers exactly one logical pixel
    // at ratio 2. Blocks shifted by one would straddle two of them and count even in a frame that
    // was only scaled up.
    for (int y = physical.top() & ~1; y + 1 <= physical.bottom(); y += 2)
        for (int x = physical.left() & ~1; x + 1 <= physical.right(); x += 2) {
            const QRgb p = image.pixel(x, y);
            ++blocks;
            if (image.pixel(x + 1, y) != p || image.pixel(x, y + 1) != p || image.pixel(x + 1, y + 1) != p) ++uneven;
        }
    // An area too small to hold a block gives 0 instead of a division by zero.
    return blocks ? double(uneven) / blocks : 0;
}

TEST_F(WindowShot, EmblemAndBarAtDevicePixelRatioTwo) {
    state().applyProgress(downloadedShare(0.5));
    vantle::test::spin(30ms);
    QWidget& screen = app->screen();
    // Twice the window's size with a ratio of 2 makes the widgets paint at double resolution,
    // whatever ratio the test's own platform has.
    QPixmap pixmap(screen.size() * 2);
    pixmap.setDevicePixelRatio(2);
    screen.render(&pixmap);
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    image.save(QStringLiteral(VANTLE_TEST_ARTIFACT_DIR "/window-hidpi.png"));
    // Scales corner and size separately, because the right and bottom of a QRect are inclusive and
    // doubling them would be off by one.
    auto physical = [&](const char* name) {
        const QRect r = screen.findChild<QWidget*>(QString::fromLatin1(name))->geometry();
        return QRect(r.topLeft() * 2, r.size() * 2);
    };
    // The emblem is the first child without a name: the 72×72 widget at the top.
    QRect emblem;
    for (QWidget* child : screen.findChildren<QWidget*>())
        if (child->size() == QSize(72, 72)) emblem = QRect(child->geometry().topLeft() * 2, QSize(144, 144));
    ASSERT_TRUE(emblem.isValid());
    // The emblem covers 72 × 72 = 5,184 blocks, so at least 104 must be uneven.
    EXPECT_GT(unevenBlocks(image, emblem), 0.02) << "the emblem's edges are drawn per physical pixel";
    const QRect bar = physical("progressBar");
    EXPECT_EQ(bar.width(), 520);
    // The limit is lower than the emblem's because only the ends and the edge of the fill are
    // uneven: 260 × 6 = 1,560 blocks, of which at least 8 must be.
    EXPECT_GT(unevenBlocks(image, bar), 0.005) << "the bar's rounded ends are drawn per physical pixel";
    // Half the bar is filled, measured in physical pixels along its middle row.
    int white = 0;
    for (int x = bar.left(); x <= bar.right(); ++x) white += QColor(image.pixel(x, bar.center().y())).red() > 200;
    // Half of 520 is 260; the tolerance covers the rounded end and the blended edge.
    EXPECT_NEAR(white, 260, 6);
}

// --- what a screen reader is told: roles, values and states through Qt's accessibility
// interfaces; the events the screen sends, at its notifier (offscreen has no bridge) ---

class Accessibility : public WindowShot {
protected:
    // The recorder goes in before the window is built, so events sent during construction reach it
    // too. The list is shared by all tests of the fixture and is emptied first.
    void SetUp() override {
        previous = detail::setAccessibilityNotifier(&Accessibility::record);
        events().clear();
        WindowShot::SetUp();
    }
    // The app is destroyed while the recorder is still in place; only then does the former
    // notifier return, so it gets no events from this test's window.
    void TearDown() override {
        app.reset();
        detail::setAccessibilityNotifier(previous);
    }
    // Copies of the two values the tests ask about, so nothing refers to the event once record()
    // has returned.
    struct Event {
        QAccessible::Event type;
        QString object;
    };
    // Static because record() is static and has no fixture to write to.
    static std::vector<Event>& events() {
        static std::vector<Event> list;
        return list;
    }
    // Expects an event that carries an object, whose name is what the tests search by.
    static void record(QAccessibleEvent* event) { events().push_back({event->type(), event->object()->objectName()}); }
    // Tells whether such an event came at all since the last clear; neither number nor order is
    // looked at.
    static bool seen(QAccessible::Event type, const char* object) {
        return std::any_of(events().begin(), events().end(),
                           [&](const Event& e) { return e.type == type && e.object == QLatin1String(object); });
    }
    // Qt keeps the interface in its own cache, so the caller must not delete it.
    QAccessibleInterface* of(const char* name) {
        return QAccessible::queryAccessibleInterface(app->screen().findChild<QWidget*>(QString::fromLatin1(name)));
    }
    // The window shows the latest state at a bounded rate: wait for that.
    static void settle() { vantle::test::spin(std::chrono::milliseconds(100)); }
    // The notifier found at setup, kept so that teardown can put it back.
    detail::AccessibilityNotifier previous = nullptr;
};

TEST_F(Accessibility, IndicatorsAndLinesSpeak) {
    QAccessibleInterface* spinner = of("spinner");
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->role(), QAccessible::Animation);
    EXPECT_TRUE(spinner->state().busy);

    // Drops the events of the window's start, so those found below come from this update.
    events().clear();
    state().applyProgress(downloaded(1'048'576, 2'097'152));
    settle();
    QAccessibleInterface* bar = of("progressBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    ASSERT_NE(bar->valueInterface(), nullptr);
    // 1 MB of 2 MB is given as 50 on a scale to 100, not as the fraction 0.5.
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 50);
    EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 100);
    EXPECT_EQ(bar->text(QAccessible::Value), QStringLiteral("50%"));
    EXPECT_FALSE(bar->state().busy);
    EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("설치 진행률"));
    EXPECT_TRUE(seen(QAccessible::ValueChanged, "progressBar"));
    EXPECT_TRUE(seen(QAccessible::NameChanged, "status")) << "the new status line is announced";

    state().applyProgress(announced(InstallStage::extracting));
    settle();
    EXPECT_TRUE(bar->state().busy) << "indeterminate: busy";
    // Without a fraction there is no value at all; a 0 would be read out as no progress.
    EXPECT_FALSE(bar->valueInterface()->currentValue().isValid());
    EXPECT_TRUE(seen(QAccessible::StateChanged, "progressBar"));

    // The status was announced before, so without this an old entry would satisfy the check for
    // the failure's own announcement.
    events().clear();
    state().applyFailure(StateFailure(QStringLiteral("boom")));
    settle();
    EXPECT_TRUE(seen(QAccessible::Alert, "error")) << "an error is announced as an alert";
    EXPECT_TRUE(seen(QAccessible::NameChanged, "status"));
    // The zero-width spaces in the error's text are taken out before comparing, as they change
    // nothing a person reads.
    EXPECT_EQ(of("error")->text(QAccessible::Name).remove(QChar(0x200B)), QStringLiteral("State failure: boom"));
}

}  // namespace

namespace {

// What macOS reads from the bundle before the program runs: sharp text on Retina screens
// needs the principal class; a later installer reads the keys this one trusts.
TEST(BundleInfo, DeclaresPrincipalClassMinimumSystemAndReleaseKeys) {
    // Read from the build directory, so the bundle has to be built before this test runs.
    const QString plist = QStringLiteral(VANTLE_BUILD_DIR "/VantleStore.app/Contents/Info.plist");
    EXPECT_EQ(readPlistString(plist, QStringLiteral("NSPrincipalClass")), QStringLiteral("NSApplication"));
    EXPECT_TRUE(readPlistString(plist, QStringLiteral("LSMinimumSystemVersion")).has_value());
    EXPECT_TRUE(readPlistString(plist, QStringLiteral("VantleReleasePublicKeys")).has_value());
}

TEST(BundleIcon, IsTheEmblemOnTheWindowsDarkTile) {
#ifdef Q_OS_MACOS
    // The bundle holds it as .icns, made from this set.
    EXPECT_TRUE(
        QFileInfo::exists(QStringLiteral(VANTLE_BUILD_DIR "/VantleStore.app/Contents/Resources/VantleStore.icns")));
    const QImage icon(QStringLiteral(VANTLE_BUILD_DIR "/VantleStore.iconset/icon_512x512@2x.png"));
#else
    const QImage icon(QStringLiteral(VANTLE_BUILD_DIR "/VantleStore.app/Contents/Resources/VantleStore.png"));
#endif
    // A missing or unreadable file gives a null image; stopping here keeps the pixel reads below
    // from running on it.
    ASSERT_FALSE(icon.isNull()) << "made at build time";
    // The macOS picture is the 512-point icon at double scale, and the other platforms' single
    // picture has the same 1024 pixels, so the positions below hold for both.
    EXPECT_EQ(icon.size(), QSize(1024, 1024));
    EXPECT_EQ(icon.pixelColor(512, 512), QColor(Qt::white)) << "the emblem's middle dot";
    EXPECT_EQ(icon.pixelColor(200, 200), QColor(0x11, 0x11, 0x11)) << "the dark tile";
    EXPECT_EQ(icon.pixelColor(5, 5).alpha(), 0) << "the margin is transparent";
}

}  // namespace

namespace {

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    // Returning false passes the event on, so the widget still paints; true would swallow it and
    // change what is being measured.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(WindowShot, ProgressRedrawsAtABoundedRateAndShowsTheLatest) {
    // The first report brings the bar up and settles the layout before counting starts, so those
    // paints are left out.
    state().applyProgress(downloadedShare(0.0));
    vantle::test::spin(100ms);
    PaintCounter bar, title;
    app->screen().findChild<QWidget*>(QStringLiteral("progressBar"))->installEventFilter(&bar);
    app->screen().findChild<QWidget*>(QStringLiteral("title"))->installEventFilter(&title);
    // A fast download: 300 reports in about 600 ms.
    for (int i = 1; i <= 300; ++i) {
        // Each report adds one MiB out of 300, so every one changes the status and the fraction
        // and gives the window a reason to redraw.
        state().applyProgress(downloaded(std::int64_t(i) << 20, std::int64_t(300) << 20));
        vantle::test::spin(2ms);
    }
    // Lets the last delayed redraw happen; without it the label could still show an earlier count.
    vantle::test::spin(100ms);
    EXPECT_EQ(state().fraction(), 1.0) << "the state takes every update";
    EXPECT_EQ(app->screen().findChild<QLabel*>(QStringLiteral("status"))->text(),
              QStringLiteral("다운로드 중... 300.0MB/300.0MB"));
    EXPECT_GT(bar.paints, 2);
    // Fifteen frames a second over 600 ms are about nine paints. The limit of 40 leaves room for a
    // slow machine that takes longer over the loop, and is still far below 300.
    EXPECT_LT(bar.paints, 40) << "at most about fifteen frames a second, not one per report";
    EXPECT_EQ(title.paints, 0) << "what did not change is not drawn again";
}

}  // namespace
