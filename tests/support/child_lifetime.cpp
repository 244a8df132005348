/*
 * Makes the kernel send SIGTERM to a child once its parent dies; must run before process.start().
 */
#include "support/child_lifetime.h"

#include <QProcess>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace vantle::test {

void endWithThisProcess([[maybe_unused]] QProcess& process) {
#ifdef Q_OS_LINUX
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
}

}  // namespace vantle::test
