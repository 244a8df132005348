// A virtual X display (Xvfb) for tests that look at the real installer's window.
#pragma once

#include <QImage>
#include <QProcess>
#include <QString>

namespace vantle::test {

class VirtualDisplay {
public:
    VirtualDisplay();  // throws when Xvfb cannot start
    ~VirtualDisplay();
    QString name() const { return QStringLiteral(":%1").arg(number_); }
    // The whole screen, through the vantle-screenshot tool; also saved to savePath.
    QImage screenshot(const QString& savePath);

private:
    int number_ = 0;
    QProcess server_;
};

}  // namespace vantle::test
