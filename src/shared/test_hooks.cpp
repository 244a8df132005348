#include "shared/test_hooks.h"

#ifdef VANTLE_TEST_HOOKS
#include <unistd.h>

#include <QByteArray>
#include <QString>

#include "shared/logger.h"

namespace vantle {

void pausePoint(const char* name) {
    if (qgetenv("VANTLE_PAUSE_AT") != name) return;
    log(QStringLiteral("pause point ") + QLatin1String(name));
    for (;;) ::pause();  // until the test kills us
}

}  // namespace vantle
#endif
