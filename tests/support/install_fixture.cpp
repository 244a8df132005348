#include "support/install_fixture.h"

#include "support/async.h"

namespace vantle::test {

InstallResult InstallFixture::install(const std::function<void(const InstallProgress&)>& also,
                                      const Cancellation* token) {
    return runTask(runInstall(
        target,
        [&](const InstallProgress& event) {
            observe(event);
            if (also) also(event);
        },
        token ? *token : cancellation));
}

int InstallFixture::requestsFor(const QByteArray& requestTarget) const {
    int n = 0;
    for (const FaultRequest& request : server.requests()) n += request.target == requestTarget;
    return n;
}

}  // namespace vantle::test
