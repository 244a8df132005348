/*
 * Builds the text, code and stack trace a failure carries, and reads them back from a caught
 * exception. The base constructor takes the trace as it runs, while the calls that led to the
 * failure are still on the stack; derived constructors supply only kind, code, message and place.
 * The failureText, failureCode and failureTrace functions accept any std::exception, look for a
 * Failure by dynamic_cast and fall back to a neutral answer for foreign types.
 */
#include "shared/failures.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vantle {
namespace {

// "object(function+0xoffset) [0xaddress]", composed from dladdr() rather than parsed out
// of backtrace_symbols(), whose text differs between glibc and macOS.
QString describeFrame(void* address) {
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname) return QStringLiteral("?? [0x%1]").arg(pc, 0, 16);
    QString function;
    // The offset counts from the object's load address until a symbol is found, then from that
    // symbol's start. With the object at 0x1000, a symbol at 0x1200 and pc 0x1234, the line shows
    // +0x34, or +0x234 with no symbol.
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (info.dli_sname) {
        int status = 0;
        // The demangler returns a malloc'd buffer, hence std::free as deleter. A name it rejects,
        // such as a plain C one, is shown as it stands.
        std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                         &std::free);
        function = QString::fromLocal8Bit(status == 0 && name ? name.get() : info.dli_sname);
        base = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    }
    return QStringLiteral("%1(%2+0x%3) [0x%4]")
        .arg(QString::fromLocal8Bit(info.dli_fname), function)
        .arg(pc - base, 0, 16)
        .arg(pc, 0, 16);
}

QString captureTrace() {
    void* frames[48];
    // Deeper stacks lose their outermost callers, not the frames nearest the failure.
    const int count = backtrace(frames, 48);
    if (count <= 2) return QStringLiteral("(no trace)");
    QStringList lines;
    // Frame 0 and 1 are this function and the Failure constructor.
    for (int i = 2; i < count; ++i) lines << QStringLiteral("#%1 %2").arg(i - 2).arg(describeFrame(frames[i]));
    return lines.join(QLatin1Char('\n'));
}

QString command(const QString& executable, const QStringList& arguments) {
    QStringList parts{executable};
    parts << arguments;
    return QStringLiteral("command: ") + parts.join(QLatin1Char(' '));
}

}  // namespace

// Only the pointer kind is kept, so it must outlive the failure; a string literal does.
Failure::Failure(const char* kind, FailureCode code, QString message, std::optional<QString> where)
    : kind_(kind), code_(code), message_(std::move(message)), where_(std::move(where)), trace_(captureTrace()) {}

Failure::~Failure() = default;

QString Failure::text() const {
    QString text = QLatin1String(kind_) + QStringLiteral(": ") + message_;
    if (where_) text += QStringLiteral(" (") + *where_ + QLatin1Char(')');
    return text;
}

const char* Failure::what() const noexcept {
    // Built on first use and kept in the object, so the returned pointer stays valid after this
    // call. Empty can mean "not built yet" because text() holds at least ": ".
    if (what_.empty()) what_ = text().toStdString();
    return what_.c_str();
}

// The base is initialised before the members, so command() reads both parameters before they are
// moved from.
ProcessFailure::ProcessFailure(QString executable, QStringList arguments, QString message)
    : Failure("Process failure", FailureCode::programFailed, message.trimmed(), command(executable, arguments)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

ProgramStartFailure::ProgramStartFailure(QString executable, QStringList arguments, QString message)
    : Failure("Program start failure", FailureCode::programStart, std::move(message), command(executable, arguments)),
      executable_(std::move(executable)) {}

bool isTransient(FailureCode code) {
    switch (code) {
        case FailureCode::connectionLost:
        case FailureCode::stalled:
        case FailureCode::tooSlow:
        case FailureCode::responseHeadMissing:
        case FailureCode::serverError:
            return true;
        // A code not listed above counts as permanent, including one newly added to the enum.
        default:
            return false;
    }
}

QString failureText(const std::exception& error) {
    if (auto* failure = dynamic_cast<const Failure*>(&error)) return failure->text();
    return QStringLiteral("Failure: ") + QString::fromUtf8(error.what());
}

FailureCode failureCode(const std::exception& error) {
    if (auto* failure = dynamic_cast<const Failure*>(&error)) return failure->code();
    return FailureCode::unspecified;
}

QString failureTrace(const std::exception& error) {
    if (auto* failure = dynamic_cast<const Failure*>(&error)) return failure->trace();
    return QStringLiteral("(no trace)");
}

void throwErrno(const QString& what, const QString& path) {
    // Saved first: building the strings below may change errno.
    const int code = errno;
    throw FileSystemFailure(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)), path, code);
}

}  // namespace vantle
