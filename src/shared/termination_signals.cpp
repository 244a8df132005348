/*
 * Carries a signal to the event loop through a pipe: onSignal writes a byte, the notifier on the
 * read end wakes the loop, and the lambda takes the byte out and runs handler as ordinary code.
 */
#include "shared/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace vantle {
namespace {

// At file scope because a signal handler receives no context of its own.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe the loop watches.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void onTerminationSignals(QObject& context, std::initializer_list<int> signals, std::function<void()> handler) {
    if (::pipe(signalPipe) != 0) return;
    for (int fd : signalPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &context);
    QObject::connect(notifier, &QSocketNotifier::activated, &context, [handler = std::move(handler)] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);  // else it fires forever
        handler();
    });
    // Installed last, so the pipe and its notifier exist before onSignal can run.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : signals) ::sigaction(signal, &action, nullptr);
}

}  // namespace vantle
