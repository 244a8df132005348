// Wall-clock seam and the installer's time-stamp forms.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>

namespace vantle {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The real clock.
const Clock& systemClock();

// Local time, ISO-8601 extended form without zone: milliseconds always, three more
// digits of microseconds only when they are not zero (2025-03-14T09:26:53.589793).
QString formatLocalStamp(TimePoint time);

// Whole milliseconds since the Unix epoch, truncated.
std::int64_t epochMillis(TimePoint time);

}  // namespace vantle
