/*
 * Each timer firing measures the time since the previous one and raises the current phase's
 * maximum, so a blocked loop shows up as one long gap.
 */
#include "app/loop_watch.h"

#include <QStringList>
#include <algorithm>

namespace vantle {

LoopWatch::LoopWatch() : phases_{{QStringLiteral("start"), 0}} {
    clock_.start();
    timer_.setInterval(5);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
}

void LoopWatch::tick() {
    const qint64 now = clock_.elapsed();
    phases_.back().second = std::max(phases_.back().second, now - last_);
    last_ = now;
}

void LoopWatch::phase(const QString& name) {
    // Only an immediate repeat is ignored; returning to an earlier name opens a second entry. The
    // constructor's "start" entry keeps back() valid.
    if (name == phases_.back().first) return;
    tick();  // the gap so far belongs to the phase that had it
    phases_.emplace_back(name, 0);
}

std::chrono::milliseconds LoopWatch::longestGap() const {
    // Counts the open gap without recording it, so summary() can report less than this until the
    // next tick.
    qint64 longest = clock_.elapsed() - last_;
    for (const auto& [name, gap] : phases_) longest = std::max(longest, gap);
    return std::chrono::milliseconds(longest);
}

QString LoopWatch::summary() const {
    const auto worst = std::max_element(phases_.begin(), phases_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    QStringList each;
    for (const auto& [name, gap] : phases_) each << QStringLiteral("%1 %2ms").arg(name).arg(gap);
    return QStringLiteral("가장 긴 멈춤 %1ms (%2) — %3")
        .arg(worst->second)
        .arg(worst->first, each.join(QStringLiteral(", ")));
}

}  // namespace vantle
