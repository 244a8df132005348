// The installer's only screen: emblem, title, one status line and exactly one
// indicator (error text, progress bar or spinner), drawn from its state.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "app/screen_state.h"

namespace vantle {

class BootstrapScreen : public QWidget {
    Q_OBJECT
public:
    explicit BootstrapScreen(const QString& appId, QWidget* parent = nullptr);
    ~BootstrapScreen() override;

    BootstrapScreenState& state() { return state_; }

protected:
    // Closing hides the window and tells the state; the running sequence decides the rest.
    void closeEvent(QCloseEvent* event) override;

private:
    // A download reports every MiB: the state takes every update, the window shows the
    // latest at most about fifteen times a second.
    void requestRefresh();
    void refresh();

    BootstrapScreenState state_;
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace vantle
