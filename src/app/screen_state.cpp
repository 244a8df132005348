#include "app/screen_state.h"

#include "pipeline/progress_text.h"
#include "shared/failures.h"

namespace vantle {

BootstrapScreenState::BootstrapScreenState(QString appId, std::function<void()> redraw)
    : appId_(std::move(appId)), redraw_(std::move(redraw)) {}

void BootstrapScreenState::redraw() {
    if (redraw_) redraw_();
}

void BootstrapScreenState::applyProgress(const InstallProgress& event, DownloadSpeed::Clock::time_point at) {
    if (!shown_) return;
    status_ = progressMessage(event);
    if (event.stage == InstallStage::downloading && event.download) {
        speed_.add(at, *event.download);
        // While a next try is pending, the speed is left out of the status.
        if (event.download->nextTry == 0) status_ += speedSuffix(speed_);
    } else {
        // Any event without download figures discards the samples, so a later download's speed is
        // not averaged with old ones.
        speed_ = DownloadSpeed();
    }
    fraction_ = progressFraction(event);
    showBar_ = event.stage == InstallStage::downloading || event.stage == InstallStage::extracting;
    redraw();
}

void BootstrapScreenState::windowClosed() {
    // Cleared before the handler runs, so progress or failures it triggers are already ignored.
    shown_ = false;
    if (closeHandler_) closeHandler_();
}

void BootstrapScreenState::applyRunning() {
    title_ = appId_;
    status_ = QStringLiteral("실행 중...");
    redraw();
}

void BootstrapScreenState::applyFailure(const std::exception& failure) {
    if (!shown_) return;
    error_ = failureText(failure);
    status_ = QStringLiteral("오류 발생");
    showBar_ = false;
    redraw();
}

}  // namespace vantle
