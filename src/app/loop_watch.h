// How long the loop's thread went without turning, phase by phase of a run: a timer
// every 5 ms notes each gap between its firings. For benchmark builds (VANTLE_LOOP_WATCH),
// which print it at the end; a shipping build wakes no one for it.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <map>

namespace vantle {

class LoopWatch {
public:
    LoopWatch();
    // The phase the gaps from now on count towards.
    void phase(const QString& name);
    // "가장 긴 멈춤 <ms>ms (<phase>) — <phase> <ms>ms, …" in the order the phases began.
    QString summary() const;

private:
    void tick();
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    QString phase_ = QStringLiteral("start");
    std::map<int, std::pair<QString, qint64>> longest_;  // by order of the phase's start
};

}  // namespace vantle
