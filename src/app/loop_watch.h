// How long the loop's thread went without turning, phase by phase of a run: a timer
// every 5 ms notes each gap between its firings. Benchmark builds (VANTLE_LOOP_WATCH) print
// it at the end, and the tests' loop checker reads it; a shipping build wakes no one for it.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <utility>
#include <vector>

namespace vantle {

class LoopWatch {
public:
    LoopWatch();
    // The phase the gaps from now on count towards.
    void phase(const QString& name);
    // The longest gap so far, the one still open included.
    std::chrono::milliseconds longestGap() const;
    // "가장 긴 멈춤 <ms>ms (<phase>) — <phase> <ms>ms, …" in the order the phases began.
    QString summary() const;

private:
    void tick();
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    std::vector<std::pair<QString, qint64>> phases_;  // each phase's longest gap, in order
};

}  // namespace vantle
