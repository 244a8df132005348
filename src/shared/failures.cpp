#include "shared/failures.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vantle {
namespace {

QString demangleFrame(const char* frame) {
    // glibc frames look like "binary(mangled+0x1f) [0x...]".
    const char* open = std::strchr(frame, '(');
    const char* plus = open ? std::strchr(open, '+') : nullptr;
    if (!open || !plus || plus == open + 1) return QString::fromLocal8Bit(frame);
    const std::string mangled(open + 1, plus);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    if (status != 0 || !name) return QString::fromLocal8Bit(frame);
    return QString::fromLocal8Bit(frame, int(open - frame + 1)) + QString::fromLocal8Bit(name.get()) +
           QString::fromLocal8Bit(plus);
}

QString captureTrace() {
    void* frames[48];
    const int count = backtrace(frames, 48);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    if (!symbols) return QStringLiteral("(no trace)");
    QStringList lines;
    // Frame 0 and 1 are this function and the Failure constructor.
    for (int i = 2; i < count; ++i) lines << QStringLiteral("#%1 %2").arg(i - 2).arg(demangleFrame(symbols.get()[i]));
    return lines.join(QLatin1Char('\n'));
}

QString command(const QString& executable, const QStringList& arguments) {
    QStringList parts{executable};
    parts << arguments;
    return parts.join(QLatin1Char(' '));
}

}  // namespace

Failure::Failure() : trace_(captureTrace()) {}
Failure::~Failure() = default;

const char* Failure::what() const noexcept {
    if (what_.empty()) what_ = text().toStdString();
    return what_.c_str();
}

QString StateFailure::text() const { return QStringLiteral("State failure: ") + message_; }

QString HttpFailure::text() const { return QStringLiteral("HTTP failure: %1 (%2)").arg(message_, url_); }

QString ProcessFailure::text() const {
    return QStringLiteral("Process failure: %1 (command: %2)")
        .arg(message_.trimmed(), command(executable_, arguments_));
}

QString TypeFailure::text() const { return QStringLiteral("Type failure: ") + message_; }

QString FormatFailure::text() const { return QStringLiteral("Format failure: ") + message_; }

QString NetworkFailure::text() const { return QStringLiteral("Network failure: %1 (%2)").arg(message_, url_); }

QString FileSystemFailure::text() const { return QStringLiteral("File system failure: %1 (%2)").arg(message_, path_); }

QString ArchiveFailure::text() const { return QStringLiteral("Archive failure: %1 (%2)").arg(message_, archive_); }

QString ProgramStartFailure::text() const {
    return QStringLiteral("Program start failure: %1 (command: %2)").arg(message_, command(executable_, arguments_));
}

QString failureText(const std::exception& error) {
    if (auto* failure = dynamic_cast<const Failure*>(&error)) return failure->text();
    return QStringLiteral("Failure: ") + QString::fromUtf8(error.what());
}

QString failureTrace(const std::exception& error) {
    if (auto* failure = dynamic_cast<const Failure*>(&error)) return failure->trace();
    return QStringLiteral("(no trace)");
}

void throwErrno(const QString& what, const QString& path) {
    const int code = errno;
    throw FileSystemFailure(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)), path);
}

}  // namespace vantle
