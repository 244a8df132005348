#include "app/bootstrap_sequence.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <chrono>

#include "app/loop_watch.h"
#include "app/screen_state.h"
#include "pipeline/installer.h"
#include "pipeline/progress_text.h"
#include "place/self_bundle.h"
#include "release/bundle.h"
#include "shared/cancellation.h"
#include "shared/logger.h"

namespace vantle {
namespace {

// Routes the window's close to this run's token for as long as the run's frame lives.
class CloseRouting {
public:
    CloseRouting(BootstrapScreenState& state, Cancellation& cancellation, const bool& running) : state_(state) {
        state_.setCloseHandler([&cancellation, &running] {
            if (running) log(QStringLiteral("window closed during the run — cancelling"));
            cancellation.request();
        });
    }
    ~CloseRouting() { state_.setCloseHandler({}); }
    CloseRouting(const CloseRouting&) = delete;
    CloseRouting& operator=(const CloseRouting&) = delete;

private:
    BootstrapScreenState& state_;
};

}  // namespace

QCoro::Task<> runBootstrap(const ReleaseTarget& target, BootstrapScreenState& state, LoopWatch* watch) {
    Cancellation cancellation;
    bool running = true;
    const CloseRouting routing(state, cancellation, running);
    try {
        const InstallResult result = co_await runInstall(
            target,
            [&state, watch](const InstallProgress& event) {
                if (watch) watch->phase(toString(event.stage));
                state.applyProgress(event);
            },
            cancellation);
        if (watch) watch->phase(QStringLiteral("launch"));
        state.applyRunning();
        // A window closed during the run may have let placement finish, but nothing is
        // launched after the user asked to stop.
        const bool closedBefore = cancellation.requested();
        if (!closedBefore) {
            co_await launchApp(result.appPath);
            co_await cleanupStrayInstallerCopy(target, result.updater);
            running = false;  // launched: a close from here on only cuts the removal short
        }
        // The app is up: what it replaced goes now, the window still drawing. A close during
        // this removal stops it (the next run finishes it); one before it does not.
        const Cancellation notClosed;
        if (watch) watch->phase(QStringLiteral("cleanup"));
        if (result.replaced) co_await result.replaced->remove(closedBefore ? notClosed : cancellation);
        if (closedBefore) cancellation.check();
        co_await QCoro::sleepFor(std::chrono::milliseconds(600));
        if (watch) log(QStringLiteral("[loop] ") + watch->summary());
        log(QStringLiteral("exit(0)"));
        QCoreApplication::exit(0);
        co_return;
    } catch (const std::exception& error) {
        log(QStringLiteral("install/launch failed"), error);
        state.applyFailure(error);
    }
    const bool closedDuringRun = cancellation.requested();
    running = false;
    // The failure stays on screen until the user closes the window.
    if (!cancellation.requested()) co_await qCoro(&cancellation, &Cancellation::requestedChanged);
    if (closedDuringRun) log(QStringLiteral("window closed — installation stopped, nothing launched; exit(1)"));
    QCoreApplication::exit(1);
}

}  // namespace vantle
