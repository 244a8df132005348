#include "app/installer_app.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QStyleFactory>

#include "app/appearance.h"
#include "shared/logger.h"

namespace vantle {
namespace {

// Left to the toolkit, a quit request closes the windows and leaves the loop, which can
// end the process between the backup's rename and the move. Ignored here, the platform
// cancels its termination; the window's close stops the run like any close.
class QuitAsClose : public QObject {
public:
    explicit QuitAsClose(BootstrapScreen& screen) : screen_(screen) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit) return false;
        log(QStringLiteral("quit requested — taken as closing the window"));
        event->ignore();
        screen_.close();
        return true;
    }

private:
    BootstrapScreen& screen_;
};

}  // namespace

InstallerApp::InstallerApp(const QString& appId) {
    screen_ = std::make_unique<BootstrapScreen>(appId);
    quitAsClose_ = std::make_unique<QuitAsClose>(*screen_);
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(quitAsClose_.get());
    screen_->setWindowTitle(QStringLiteral("Vantle Store"));
    screen_->resize(440, 360);
    screen_->setMinimumSize(360, 320);
}

InstallerApp::~InstallerApp() {
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(quitAsClose_.get());
}

void InstallerApp::configure(QApplication& application) {
    QApplication::setApplicationName(QStringLiteral("Vantle Store"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vantle Store"));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) application.setStyle(fusion);
    // Dark scheme, with the background replaced by opaque 0xFF111111.
    QPalette dark;
    const QColor background(0x11, 0x11, 0x11);
    dark.setColor(QPalette::Window, background);
    dark.setColor(QPalette::Base, background);
    dark.setColor(QPalette::AlternateBase, QColor(0x1c, 0x1c, 0x1c));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x22, 0x22, 0x22));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x6f, 0xd8));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    application.setPalette(dark);
    useDarkAppearance();
}

void InstallerApp::start(BootstrapSequence sequence) { sequence_.emplace(sequence(screen_->state())); }

void InstallerApp::show() { screen_->show(); }

}  // namespace vantle
