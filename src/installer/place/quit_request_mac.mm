// macOS: an app is asked to quit as the Dock and the system ask it, so it runs its own
// quit path (applicationShouldTerminate:, its save prompts); a helper the system does not
// know as an app gets SIGTERM.
#include <AppKit/AppKit.h>
#include <signal.h>

#include "place/placement.h"

namespace vantle {

void requestQuit(qint64 pid) {
    @autoreleasepool {
        NSRunningApplication* app = [NSRunningApplication runningApplicationWithProcessIdentifier:pid_t(pid)];
        if (app && [app terminate]) return;
    }
    ::kill(pid_t(pid), SIGTERM);
}

}  // namespace vantle
