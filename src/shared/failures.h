// The installer's failure kinds. Every failure is an exception; each kind carries its own
// fields and one text form, used on screen and in the log, and every failure carries a
// stable code, so tests and the screen tell failures apart without reading their text.
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <optional>
#include <string>

namespace vantle {

// What went wrong, as a number that never changes meaning. Append new codes at the end
// only; never renumber, reuse or remove one.
enum class FailureCode : int {
    unspecified = 0,              // a state failure without a more precise code
    cancelled = 1,                // the user closed the window (or the tool was interrupted)
    homeMissing = 2,              // neither HOME nor USERPROFILE is usable
    manifestStatus = 3,           // the manifest request was answered with a status other than 200
    manifestTooLarge = 4,         // the manifest's body passed its limit
    malformedDocument = 5,        // bytes that are not UTF-8, or text that is not JSON
    wrongType = 6,                // a JSON document of the wrong shape
    assetMissing = 7,             // the manifest has no asset for this platform
    insecureArchiveUrl = 8,       // an archive over plain http without a digest
    downloadStatus = 9,           // the archive request was answered with a status other than 200
    transport = 10,               // connection, TLS, redirects, a body that breaks off
    stalled = 11,                 // the connect limit or the stall limit struck
    digestMismatch = 12,          // the archive's SHA-256 differs from the manifest's
    signatureRefused = 13,        // the release's signature is missing, malformed or unverified
    foreignManifest = 14,         // a keyed build was served another application's manifest
    archiveDamaged = 15,          // the archive cannot be unpacked (damaged, hostile, a failed write)
    bundleMissing = 16,           // the unpacked archive holds no application bundle
    installRootNotWritable = 17,  // the install root needs an administrator
    fileSystem = 18,              // a file system call failed
    programStart = 19,            // a program could not be started
    programFailed = 20,           // a program ran and reported failure
    signedValueLineBreak = 21,    // a value of the signed release text holds a line break
    responseHeadMissing = 22,     // the server closed without a response head
    connectionLost = 23,          // the connection was closed or reset before the body's end
    noConnection = 24,            // no connection to the server could be made
    nameNotFound = 25,            // the server's name (or the proxy's) did not resolve
    proxyRefused = 26,            // the proxy refused the connection or the tunnel
    certificateUntrusted = 27,    // the server's certificate is not trusted
    serverError = 28,             // the server answered 5xx
    diskSpace = 29,               // too little free space for the release
    rangeMismatch = 30,           // a resumed download was answered from another offset
    tooSlow = 31,                 // a transfer's average rate stayed under the floor
    sizeMismatch = 32,            // the archive's length differs from the manifest's size
    downgradeRefused = 33,        // a keyed build was offered a version below the installed one
    nameNotPlain = 34,            // the manifest's name is not one path component
    bundleVersionMismatch = 35,   // the unpacked bundle's version differs from the signed one
    homeOfAnotherUser = 36,       // running as root with a home that belongs to another user
    trustStoreUnavailable = 37,   // the system's trusted certificates could not be read (macOS)
    codeSignatureBroken = 38,     // the unpacked bundle's code signature does not verify (macOS)
    lockFileUntrusted = 39,       // the install root's lock file is not one this run may use
    installRootBusy = 40,         // another run held the install root's lock past the wait's bound
    bundleNotSingle = 41,         // the unpacked archive's bundle is a link, or there are several
    releaseInfoStale = 42,        // no fresh signed timestamp names the manifest (builds with timestamp keys)
    appManagementDenied = 43,     // macOS refused to let this installer change the app's bundle (EPERM)
    systemTooOld = 44,            // no release this macOS can run, and nothing installed
    previousNotSigned = 45,  // a keyed build was sent to a previous release its keys did not sign, nothing installed
    signerNotTrusted =
        46,  // the unpacked bundle is unsigned or signed by another than the team or the installed app (macOS)
    proxyAuthRequired = 47,  // the proxy asked for credentials (407) that were not given or not taken
};

// Whether a failure of the archive's download may pass if tried again: the connection
// lost, stalled or too slow, or the server busy or failing for now (5xx, 408, 429).
bool isTransient(FailureCode code);

// Base of every failure the installer raises. The stack trace is taken where the
// failure is constructed, so the log can say where it arose.
class Failure : public std::exception {
public:
    ~Failure() override;
    FailureCode code() const { return code_; }
    const QString& message() const { return message_; }
    // "<kind>: <message>", then " (<where>)" for kinds that name a URL, path or command.
    QString text() const;
    const QString& trace() const { return trace_; }
    const char* what() const noexcept override;

protected:
    Failure(const char* kind, FailureCode code, QString message, std::optional<QString> where = std::nullopt);
    const QString& where() const { return *where_; }

private:
    const char* kind_;
    FailureCode code_;
    QString message_;
    std::optional<QString> where_;
    QString trace_;
    mutable std::string what_;
};

// A step found the world in a state it cannot go on from.
class StateFailure : public Failure {
public:
    explicit StateFailure(QString message, FailureCode code = FailureCode::unspecified)
        : Failure("State failure", code, std::move(message)) {}
};

// The server answered, but not with what was asked for.
class HttpFailure : public Failure {
public:
    HttpFailure(QString message, QString url, FailureCode code = FailureCode::unspecified)
        : Failure("HTTP failure", code, std::move(message), std::move(url)) {}
    const QString& url() const { return where(); }
};

// A JSON value of the wrong type, or a required key missing.
class TypeFailure : public Failure {
public:
    explicit TypeFailure(QString message) : Failure("Type failure", FailureCode::wrongType, std::move(message)) {}
};

// Bytes that are not UTF-8, or text that is not JSON.
class FormatFailure : public Failure {
public:
    explicit FormatFailure(QString message)
        : Failure("Format failure", FailureCode::malformedDocument, std::move(message)) {}
};

// Platform failures: the transport, the file system, starting a program.
class NetworkFailure : public Failure {
public:
    NetworkFailure(QString message, QString url, FailureCode code = FailureCode::transport)
        : Failure("Network failure", code, std::move(message), std::move(url)) {}
    const QString& url() const { return where(); }
};

class FileSystemFailure : public Failure {
public:
    // systemError: the errno the call failed with, when one did (0: none given).
    FileSystemFailure(QString message, QString path, int systemError = 0)
        : Failure("File system failure", FailureCode::fileSystem, std::move(message), std::move(path)),
          systemError_(systemError) {}
    const QString& path() const { return where(); }
    int systemError() const { return systemError_; }

private:
    int systemError_;
};

// An archive that cannot be unpacked: damaged, not a zip, or holding an entry that
// would land outside its folder. Names the archive and the reason.
class ArchiveFailure : public Failure {
public:
    ArchiveFailure(QString message, QString archive)
        : Failure("Archive failure", FailureCode::archiveDamaged, std::move(message), std::move(archive)) {}
};

// An external program ran and reported failure; its message is trimmed.
class ProcessFailure : public Failure {
public:
    ProcessFailure(QString executable, QStringList arguments, QString message);
    const QString& executable() const { return executable_; }
    const QStringList& arguments() const { return arguments_; }

private:
    QString executable_;
    QStringList arguments_;
};

class ProgramStartFailure : public Failure {
public:
    ProgramStartFailure(QString executable, QStringList arguments, QString message);
    const QString& executable() const { return executable_; }

private:
    QString executable_;
};

// Text form, code and trace of any exception: a Failure speaks for itself, anything else
// is named by its what() and has no code of its own.
QString failureText(const std::exception& error);
FailureCode failureCode(const std::exception& error);
QString failureTrace(const std::exception& error);

// Throws FileSystemFailure with strerror(errno) for the given path.
[[noreturn]] void throwErrno(const QString& what, const QString& path);

}  // namespace vantle
