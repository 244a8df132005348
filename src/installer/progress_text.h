// How the pipeline words its progress: sizes for the status line, fractions for the log.
#pragma once

#include <QString>
#include <cstdint>

namespace vantle {

// "<n>B" below 1 KiB, "<x.y>KB" below 1 MiB, else "<x.y>MB".
QString fmtBytes(std::int64_t bytes);
// Shortest decimal that reads back as the same double, with a digit after the point.
QString formatFraction(double value);

}  // namespace vantle
