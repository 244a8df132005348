// The application object: window title, dark scheme and the one screen.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/bootstrap_screen.h"

class QApplication;
class QObject;

namespace vantle {

// What runs on the screen's state from start-up on: the install, then the launch or the failure.
using BootstrapSequence = std::function<QCoro::Task<>(BootstrapScreenState&)>;

class InstallerApp {
public:
    explicit InstallerApp(const QString& appId);
    ~InstallerApp();

    // Applies the colour scheme to the toolkit; call once before the window is made.
    static void configure(QApplication& application);

    BootstrapScreen& screen() { return *screen_; }
    // Starts the sequence without waiting for it; call before show(), so its first
    // announcement is what the window first draws. It lives as long as the app.
    void start(BootstrapSequence sequence);
    void show();

private:
    std::unique_ptr<BootstrapScreen> screen_;
    // Takes the platform's quit request (Cmd+Q, Quit from the Dock, logout) as closing the
    // window, so a run winds down the same safe way and the sequence ends the process.
    std::unique_ptr<QObject> quitAsClose_;
    std::optional<QCoro::Task<>> sequence_;
};

}  // namespace vantle
