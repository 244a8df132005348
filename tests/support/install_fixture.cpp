/*
 * Drives one install run to its end on the test's thread, then removes what it replaced, and
 * counts the server's recorded requests.
 */
#include "support/install_fixture.h"

#include "shared/cancellation.h"
#include "support/async.h"

namespace vantle::test {

InstallResult InstallFixture::install(const std::function<void(const InstallProgress&)>& also,
                                      const Cancellation* token) {
    InstallResult result = runTask(runInstall(
        target,
        [&](const InstallProgress& event) {
            observe(event);
            if (also) also(event);
        },
        token ? *token : cancellation, &report));
    // What the run replaced goes, as after a launch.
    const Cancellation notClosed;
    // Has its own token, so cancelling the run's token late cannot cut this removal short.
    if (result.replaced) runTask(result.replaced->remove(notClosed));
    return result;
}

int InstallFixture::requestsFor(const QByteArray& requestTarget) const {
    int n = 0;
    // Adds 1 per exact match, so "/a?x=1" does not count towards "/a".
    for (const FaultRequest& request : server.requests()) n += request.target == requestTarget;
    return n;
}

}  // namespace vantle::test
