// Test servers started as child programs must not outlive a test that crashes.
#pragma once

class QProcess;

namespace vantle::test {

// Has the child ended when this process dies, even when a crash skips the destructor
// that would stop it (Linux); elsewhere that destructor is the only guard.
void endWithThisProcess(QProcess& process);

}  // namespace vantle::test
