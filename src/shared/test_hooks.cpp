/*
 * In builds with VANTLE_TEST_HOOKS, lets environment variables halt a run at a named point or
 * report a feature as missing.
 */
#include "shared/test_hooks.h"

#ifdef VANTLE_TEST_HOOKS
#include <unistd.h>

#include <QByteArray>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include "shared/logger.h"

namespace vantle {

void pausePoint(const char* name) {
    const QByteArray wanted = qgetenv("VANTLE_PAUSE_AT");
    if (wanted == name) {
        log(QStringLiteral("pause point ") + QLatin1String(name));
        // pause returns after a handled signal, hence the loop.
        for (;;) ::pause();  // until the test kills us
    }
    if (wanted == QByteArray(name) + "@loop") {
        log(QStringLiteral("pause point ") + QLatin1String(name) + QStringLiteral(" (loop running)"));
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Entries must match whole, spaces included: "a, b" withholds "a" and " b", not "b".
bool featureWithheld(const char* name) { return qgetenv("VANTLE_TEST_WITHOUT").split(',').contains(QByteArray(name)); }

}  // namespace vantle
#endif
