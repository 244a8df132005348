// The installer's only screen: emblem, title, one status line and exactly one
// indicator (error text, progress bar or spinner).
#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <optional>

#include "installer/installer.h"

namespace vantle {

class BootstrapScreen;

// The screen's mutable state and its three updates. Lives as long as the screen.
class BootstrapScreenState {
public:
    explicit BootstrapScreenState(QString appId, std::function<void()> redraw);

    QString status = QStringLiteral("준비 중...");
    QString title = QStringLiteral("Vantle");
    std::optional<double> fraction;
    bool showBar = false;
    std::optional<QString> error;

    // Later progress and failure updates change nothing.
    void takeDown() { shown_ = false; }
    // The user closed the window: the screen is taken down and the sequence's close
    // handler, if any, decides what follows.
    void windowClosed();
    void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }

    void applyProgress(const InstallProgress& event);
    // Title and status for the launch; no shown test (the sequence checks for a closed
    // window before it launches).
    void applyRunning();
    void applyFailure(const std::exception& failure);

private:
    void redraw();

    QString appId_;
    std::function<void()> redraw_;
    std::function<void()> closeHandler_;
    bool shown_ = true;
};

// The sequence the screen starts from its set-up step, before its first drawing.
using BootstrapSequence = std::function<QCoro::Task<>(BootstrapScreenState&)>;

class BootstrapScreen : public QWidget {
    Q_OBJECT
public:
    BootstrapScreen(const QString& appId, BootstrapSequence sequence, QWidget* parent = nullptr);
    ~BootstrapScreen() override;

    BootstrapScreenState& state() { return state_; }

protected:
    // Closing hides the window and tells the state; the sequence decides the rest.
    void closeEvent(QCloseEvent* event) override;

private:
    void requestRefresh();
    void refresh();

    BootstrapScreenState state_;
    struct Parts;
    Parts* parts_;
    std::optional<QCoro::Task<>> sequence_;
};

}  // namespace vantle
