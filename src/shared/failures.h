// The installer's failure kinds. Every failure is an exception; each kind carries
// its own fields and one text form, used on screen and in the log.
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <string>

namespace vantle {

// Base of every failure the installer raises. The stack trace is taken where the
// failure is constructed, so the log can say where it arose.
class Failure : public std::exception {
public:
    ~Failure() override;
    // Short kind prefix, the message, and the URL or command where the kind has one.
    virtual QString text() const = 0;
    const QString& trace() const { return trace_; }
    const char* what() const noexcept override;

protected:
    Failure();

private:
    QString trace_;
    mutable std::string what_;
};

// A step found the world in a state it cannot go on from.
class StateFailure : public Failure {
public:
    explicit StateFailure(QString message) : message_(std::move(message)) {}
    const QString& message() const { return message_; }
    QString text() const override;

private:
    QString message_;
};

// The server answered, but not with what was asked for.
class HttpFailure : public Failure {
public:
    HttpFailure(QString message, QString url) : message_(std::move(message)), url_(std::move(url)) {}
    const QString& message() const { return message_; }
    const QString& url() const { return url_; }
    QString text() const override;

private:
    QString message_;
    QString url_;
};

// An external program ran and reported failure.
class ProcessFailure : public Failure {
public:
    ProcessFailure(QString executable, QStringList arguments, QString message)
        : executable_(std::move(executable)), arguments_(std::move(arguments)), message_(std::move(message)) {}
    const QString& executable() const { return executable_; }
    const QStringList& arguments() const { return arguments_; }
    const QString& message() const { return message_; }
    QString text() const override;

private:
    QString executable_;
    QStringList arguments_;
    QString message_;
};

// A JSON value of the wrong type, or a required key missing.
class TypeFailure : public Failure {
public:
    explicit TypeFailure(QString message) : message_(std::move(message)) {}
    const QString& message() const { return message_; }
    QString text() const override;

private:
    QString message_;
};

// Bytes that are not UTF-8, or text that is not JSON.
class FormatFailure : public Failure {
public:
    explicit FormatFailure(QString message) : message_(std::move(message)) {}
    const QString& message() const { return message_; }
    QString text() const override;

private:
    QString message_;
};

// Platform failures: the transport, the file system, starting a program.
class NetworkFailure : public Failure {
public:
    NetworkFailure(QString message, QString url) : message_(std::move(message)), url_(std::move(url)) {}
    const QString& message() const { return message_; }
    const QString& url() const { return url_; }
    QString text() const override;

private:
    QString message_;
    QString url_;
};

class FileSystemFailure : public Failure {
public:
    FileSystemFailure(QString message, QString path) : message_(std::move(message)), path_(std::move(path)) {}
    const QString& message() const { return message_; }
    const QString& path() const { return path_; }
    QString text() const override;

private:
    QString message_;
    QString path_;
};

// An archive that cannot be unpacked: damaged, not a zip, or holding an entry that
// would land outside its folder. Names the archive and the reason.
class ArchiveFailure : public Failure {
public:
    ArchiveFailure(QString message, QString archive) : message_(std::move(message)), archive_(std::move(archive)) {}
    const QString& message() const { return message_; }
    QString text() const override;

private:
    QString message_;
    QString archive_;
};

class ProgramStartFailure : public Failure {
public:
    ProgramStartFailure(QString executable, QStringList arguments, QString message)
        : executable_(std::move(executable)), arguments_(std::move(arguments)), message_(std::move(message)) {}
    const QString& executable() const { return executable_; }
    const QString& message() const { return message_; }
    QString text() const override;

private:
    QString executable_;
    QStringList arguments_;
    QString message_;
};

// Text form and trace of any exception: a Failure speaks for itself, anything else
// is named by its what().
QString failureText(const std::exception& error);
QString failureTrace(const std::exception& error);

// Throws FileSystemFailure with strerror(errno) for the given path.
[[noreturn]] void throwErrno(const QString& what, const QString& path);

}  // namespace vantle
