// What the installer's screen shows, as a value the run updates: the title, the status
// line, the bar's fraction, whether the bar shows, and the failure text. Its owner
// redraws when told; the state itself draws nothing.
#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <optional>

#include "pipeline/install_progress.h"
#include "transfer/download_progress.h"

namespace vantle {

class BootstrapScreenState {
public:
    explicit BootstrapScreenState(QString appId, std::function<void()> redraw);

    const QString& title() const { return title_; }
    const QString& status() const { return status_; }
    const std::optional<double>& fraction() const { return fraction_; }
    bool showBar() const { return showBar_; }
    const std::optional<QString>& error() const { return error_; }

    // Later progress and failure updates change nothing.
    void takeDown() { shown_ = false; }
    // The user closed the window: the screen is taken down and the close handler, if
    // any, decides what follows.
    void windowClosed();
    void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }

    // Status and fraction as progress_text.h words them (a download's with its speed and
    // time left once known, speedSuffix); the bar shows while downloading and extracting.
    // at: when the event came (the speed's clock).
    void applyProgress(const InstallProgress& event, DownloadSpeed::Clock::time_point at = DownloadSpeed::Clock::now());
    // Title and status for the launch; no shown test (the sequence checks for a closed
    // window before it launches).
    void applyRunning();
    void applyFailure(const std::exception& failure);

private:
    void redraw();

    QString title_ = QStringLiteral("Vantle");
    QString status_ = QStringLiteral("준비 중...");
    std::optional<double> fraction_;
    bool showBar_ = false;
    std::optional<QString> error_;
    DownloadSpeed speed_;
    QString appId_;
    std::function<void()> redraw_;
    std::function<void()> closeHandler_;
    bool shown_ = true;
};

}  // namespace vantle
