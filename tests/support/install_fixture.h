// runInstall in this process, against a scripted HTTPS server on a port of its own, with a
// scratch HOME and a scratch install root: what the in-process suites of the pipeline and
// of the delta build on. A suite says what the server answers and watches the run's
// announcements.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <functional>

#include "pipeline/installer.h"
#include "shared/cancellation.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"

namespace vantle::test {

class InstallFixture : public ::testing::Test {
public:  // a case's arrangement may set the server's state
    // What the server answers each request.
    virtual FaultResponse respond(const FaultRequest& request) = 0;
    // Every announcement of a run, before the one install() is given.
    virtual void observe(const InstallProgress&) {}

    // Runs the pipeline to its end with the fixture's target; token defaults to the
    // fixture's own cancellation.
    InstallResult install(const std::function<void(const InstallProgress&)>& also = {},
                          const Cancellation* token = nullptr);
    // How many requests named this target (the path and query as sent).
    int requestsFor(const QByteArray& requestTarget) const;

    ScratchDir home;
    EnvGuard homeVariable{"HOME", home.path().toUtf8()};
    ScratchDir work;
    ScratchDir disk;
    const QString root = disk.file(QStringLiteral("Applications/vantle"));
    ObjectOrigin origin;
    FaultServer server{[this](const FaultRequest& request) { return respond(request); }};
    // The last run's report, also when it failed.
    RunReport report;
    // Without release keys; a suite adds them.
    ReleaseTarget target = testTarget(server.url(QStringLiteral("/bucket")), root);
    Cancellation cancellation;
};

}  // namespace vantle::test
