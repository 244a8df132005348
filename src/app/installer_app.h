// The application object: window title, dark scheme and the one screen.
#pragma once

#include <QString>
#include <memory>

#include "app/bootstrap_screen.h"

class QApplication;

namespace vantle {

class InstallerApp {
public:
    InstallerApp(const QString& appId, BootstrapSequence sequence);
    ~InstallerApp();

    // Applies the colour scheme to the toolkit; call once before the window is made.
    static void configure(QApplication& application);

    BootstrapScreen& screen() { return *screen_; }
    void show();

private:
    std::unique_ptr<BootstrapScreen> screen_;
};

}  // namespace vantle
