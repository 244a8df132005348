// Proof that the loop's thread keeps turning while a step runs (the window keeps drawing,
// a closed window is heard): the app's loop watch, read once the step is done. Tests bound
// it generously (a loaded machine is slow, not frozen); the bench measures the real figure.
#pragma once

#include <chrono>

#include "app/loop_watch.h"

namespace vantle::test {

class LoopChecker {
public:
    // Starts watching; the loop must be running (or about to) on this thread.
    LoopChecker() = default;
    // The longest gap so far, the one still open included.
    std::chrono::milliseconds longestGap() const { return watch_.longestGap(); }

    // What tests allow: no gap over a second.
    static constexpr std::chrono::milliseconds kBound{1000};

private:
    LoopWatch watch_;
};

}  // namespace vantle::test
