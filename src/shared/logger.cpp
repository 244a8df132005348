#include "shared/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/runtime_paths.h"
#include "shared/text.h"

namespace vantle {
namespace {

bool silenced = false;

Logger& processLogger() {
    static Logger logger(systemClock(), &resolveLogDir, stdout);
    return logger;
}

bool appendAll(const QString& path, const QByteArray& bytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = writeAll(fd, bytes.constData(), bytes.size());
    return ::close(fd) == 0 && written;
}

}  // namespace

std::optional<QString> currentLogFile() { return processLogger().cachedFile(); }

void silenceProcessLog() { silenced = true; }

void log(const QString& message) {
    if (!silenced) processLogger().write(message);
}

void log(const QString& message, const std::exception& error) {
    if (!silenced) processLogger().write(message, error);
}

Logger::Logger(const Clock& clock, DirResolver resolveDir, std::FILE* console)
    : clock_(clock), resolveDir_(std::move(resolveDir)), console_(console) {}

// Messages and failure texts carry outside text (bundle names, recorded paths, a child's
// standard error): escaped, one entry stays one line; only the trace spans lines. A
// failure's line ends with its code, which tools read instead of the words.
void Logger::write(const QString& message) {
    emitEntry(QLatin1Char('[') + formatLocalStamp(clock_.now()) + QStringLiteral("] ") + escapeControls(message));
}

void Logger::write(const QString& message, const std::exception& error) {
    emitEntry(QLatin1Char('[') + formatLocalStamp(clock_.now()) + QStringLiteral("] ") + escapeControls(message) +
              QStringLiteral(" :: ") + escapeControls(failureText(error)) +
              QStringLiteral(" [code %1]").arg(int(failureCode(error))) + QLatin1Char('\n') + failureTrace(error));
}

void Logger::emitEntry(const QString& entry) {
    const QByteArray line = entry.toUtf8() + '\n';
    if (console_) {
        std::fwrite(line.constData(), 1, size_t(line.size()), console_);
        std::fflush(console_);
    }
    try {
        if (!cachedFile_) cachedFile_ = resolveLogFile();
        if (cachedFile_) appendAll(*cachedFile_, line);
    } catch (...) {
        // The file is a copy of what reached the console; losing it must not stop the installer.
    }
}

std::optional<QString> Logger::resolveLogFile() const {
    try {
        const QString date = formatLocalStamp(clock_.now()).left(10);
        return resolveDir_() + QLatin1Char('/') + date + QStringLiteral(".log");
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vantle
