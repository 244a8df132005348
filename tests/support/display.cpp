#include "support/display.h"

#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <stdexcept>

#include "support/child_lifetime.h"
#include "support/scratch.h"

namespace vantle::test {

VirtualDisplay::VirtualDisplay() {
    // The server picks a free number itself and says which on its standard output: one
    // whose sockets, the abstract one included, no other server holds, which a guess from
    // the files in /tmp cannot know.
    endWithThisProcess(server_);
    server_.start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("640x480x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    const QDeadlineTimer deadline(10'000);
    QByteArray said;
    while (!said.contains('\n')) {
        if (deadline.hasExpired() || !server_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            throw std::runtime_error("Xvfb did not start: " + server_.readAllStandardError().toStdString());
        said += server_.readAllStandardOutput();
    }
    bool ok = false;
    number_ = said.trimmed().toInt(&ok);
    if (!ok) throw std::runtime_error("Xvfb named no display: " + said.toStdString());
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
