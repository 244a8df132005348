#include "support/display.h"

#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <stdexcept>

#include "support/child_lifetime.h"
#include "support/scratch.h"

namespace vantle::test {

VirtualDisplay::VirtualDisplay() {
    for (number_ = 91; number_ < 140; ++number_)
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number_)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number_)))
            break;
    endWithThisProcess(server_);
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.start(QStringLiteral("Xvfb"),
                  {name(), QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24"),
                   QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    const QDeadlineTimer deadline(10'000);
    while (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number_))) {
        if (deadline.hasExpired() || server_.state() == QProcess::NotRunning)
            throw std::runtime_error("Xvfb did not start: " + server_.readAll().toStdString());
        QThread::msleep(20);
    }
}

VirtualDisplay::~VirtualDisplay() { stopProcess(server_); }

QImage VirtualDisplay::screenshot(const QString& savePath) {
    QDir().mkpath(QFileInfo(savePath).path());
    QProcess grab;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), name());
    grab.setProcessEnvironment(env);
    grab.start(QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-screenshot"), {savePath});
    if (!grab.waitForFinished(20'000) || grab.exitCode() != 0) throw std::runtime_error("screenshot failed");
    return QImage(savePath);
}

}  // namespace vantle::test
