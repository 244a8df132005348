/*
 * Provides one process-wide system clock behind the Clock interface, and turns time points into a
 * local text stamp or a count of milliseconds since the epoch.
 */
#include "shared/clock.h"

#include <ctime>

namespace vantle {
namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

QString formatLocalStamp(TimePoint time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    // One microsecond before the epoch divides to 0 seconds and -1; this makes it -1 second and
    // 999,999 microseconds.
    if (fraction < 0) {  // before the epoch: floor, not truncate
        fraction += 1'000'000;
        seconds -= 1;
    }
    const std::time_t wall = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&wall, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    QString stamp = QString::fromLatin1(text);
    stamp += QStringLiteral(".%1").arg(fraction / 1000, 3, 10, QLatin1Char('0'));
    // Microseconds appear only when not zero: a fraction of 5,000 gives ".005", 5,250 gives
    // ".005250".
    if (fraction % 1000 != 0) stamp += QStringLiteral("%1").arg(fraction % 1000, 3, 10, QLatin1Char('0'));
    return stamp;
}

std::int64_t epochMillis(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace vantle
