#include "app/loop_watch.h"

#include <QStringList>

namespace vantle {

LoopWatch::LoopWatch() {
    clock_.start();
    timer_.setInterval(5);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
    longest_[0] = {phase_, 0};
}

void LoopWatch::tick() {
    const qint64 now = clock_.elapsed();
    auto& [name, longest] = longest_.rbegin()->second;
    longest = std::max(longest, now - last_);
    last_ = now;
}

void LoopWatch::phase(const QString& name) {
    if (name == phase_) return;
    tick();  // the gap so far belongs to the phase that had it
    phase_ = name;
    longest_[int(longest_.size())] = {name, 0};
}

QString LoopWatch::summary() const {
    QString worst;
    qint64 most = -1;
    QStringList each;
    for (const auto& [order, entry] : longest_) {
        each << QStringLiteral("%1 %2ms").arg(entry.first).arg(entry.second);
        if (entry.second > most) {
            most = entry.second;
            worst = entry.first;
        }
    }
    return QStringLiteral("가장 긴 멈춤 %1ms (%2) — %3").arg(most).arg(worst, each.join(QStringLiteral(", ")));
}

}  // namespace vantle
