// The installer's one diagnostic channel: each entry goes to standard output and is
// appended to <log folder>/<date of the first entry>.log. Logging never fails.
#pragma once

#include <QString>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

#include "shared/clock.h"

namespace vantle {

void log(const QString& message);
// Entry followed by " :: " + the failure's text form, a line break and its trace.
void log(const QString& message, const std::exception& error);

// For tools that reuse the installer's modules but are not the installer: from now on
// log() writes nothing, so they neither print its entries nor touch its log folder.
void silenceProcessLog();

// The file the process log appends to, once one has been chosen.
std::optional<QString> currentLogFile();

// The machinery behind log(), with its clock, log folder and console as seams.
class Logger {
public:
    using DirResolver = std::function<QString()>;
    Logger(const Clock& clock, DirResolver resolveDir, std::FILE* console);

    void write(const QString& message);
    void write(const QString& message, const std::exception& error);

    // The file chosen at the first resolution that succeeded, if any yet.
    const std::optional<QString>& cachedFile() const { return cachedFile_; }

private:
    void emitEntry(const QString& entry);
    std::optional<QString> resolveLogFile() const;

    const Clock& clock_;
    DirResolver resolveDir_;
    std::FILE* console_;
    std::optional<QString> cachedFile_;
};

}  // namespace vantle
