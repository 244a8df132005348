// Proof that the loop's thread keeps turning while a step runs (the window keeps drawing,
// a closed window is heard): a timer on the loop fires every few milliseconds and the
// longest gap between two firings is kept. Tests bound it generously (a loaded machine is
// slow, not frozen); the bench measures the real figure.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>

namespace vantle::test {

class LoopChecker {
public:
    // Starts watching; the loop must be running (or about to) on this thread.
    LoopChecker();
    // The longest gap so far, the one still open included.
    std::chrono::milliseconds longestGap() const;
    int ticks() const { return ticks_; }

    // What tests allow: no gap over a second.
    static constexpr std::chrono::milliseconds kBound{1000};

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    int ticks_ = 0;
};

}  // namespace vantle::test
