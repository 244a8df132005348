// Plain POSIX writes, for the two places that append to an open descriptor.
#pragma once

#include <QtGlobal>

namespace vantle {

// Writes all bytes, retrying interrupted and short writes; false on any other error
// (errno tells which).
bool writeAll(int fd, const char* data, qsizetype size);

}  // namespace vantle
