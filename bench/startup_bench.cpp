// startup_bench: the installer's start-up path (toolkit, scheme, window) with a sequence
// that does nothing; prints the wall-clock time of the first drawn frame in ns since
// the epoch, so the caller can subtract its own start time, then quits.
#include <QApplication>
#include <QCoroTask>
#include <QTimer>
#include <chrono>
#include <cstdio>

#include "app/installer_app.h"

namespace {

class FirstPaint : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            std::printf("first_frame_ns=%lld\n", static_cast<long long>(std::chrono::nanoseconds(now).count()));
            std::fflush(stdout);
            // Leaves the loop directly: a quit request is taken as closing the window,
            // which waits for a run this program never starts.
            QTimer::singleShot(0, qApp, [] { QApplication::exit(0); });
        }
        return false;
    }

private:
    bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    vantle::InstallerApp::configure(application);
    vantle::InstallerApp app(QStringLiteral("corvane"));
    FirstPaint filter;
    app.screen().installEventFilter(&filter);
    app.show();
    return QApplication::exec();
}
