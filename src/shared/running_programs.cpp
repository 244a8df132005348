/*
 * Lists the processes whose executable lies under a folder by asking the kernel for each one's
 * path: /proc links on Linux, libproc on macOS. Both loops pass pid and path to one shared filter,
 * which compares raw bytes with the resolved folder and looks up the owner only for paths that
 * match. On other platforms neither loop is compiled and the result is empty.
 */
#include "shared/running_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_MACOS
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace vantle {
namespace {

// The folder as the kernel reports executables: every link resolved, ending in "/".
QString resolvedFolder(const QString& folder) {
    QString resolved = QFileInfo(folder).canonicalFilePath();
    // canonicalFilePath is empty for a folder that does not exist; the cleaned path stands in,
    // with its links unresolved.
    if (resolved.isEmpty()) resolved = QDir::cleanPath(folder);
    // The closing slash limits the match to whole names: "/opt/app/" does not match
    // "/opt/apple/bin".
    return resolved.endsWith(QLatin1Char('/')) ? resolved : resolved + QLatin1Char('/');
}

// The user a process runs as; absent when it cannot be told.
std::optional<uid_t> ownerOf(qint64 pid) {
#if defined(Q_OS_LINUX)
    struct stat info {};
    const QByteArray folder = "/proc/" + QByteArray::number(pid);
    if (::stat(folder.constData(), &info) == 0) return info.st_uid;
#elif defined(Q_OS_MACOS)
    proc_bsdinfo info{};
    if (proc_pidinfo(pid_t(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) == int(sizeof info)) return info.pbi_uid;
#else
    (void)pid;
#endif
    return std::nullopt;
}

}  // namespace

std::vector<qint64> processesRunningFrom(const QString& folder, std::optional<uid_t> owner) {
    const QByteArray prefix = QFile::encodeName(resolvedFolder(folder));
    const qint64 self = qint64(::getpid());
    std::vector<qint64> found;
    const auto consider = [&](qint64 pid, const char* path, ssize_t length) {
        if (pid == self || length <= prefix.size() || !QByteArray::fromRawData(path, length).startsWith(prefix)) return;
        // An owner that cannot be told is nullopt, which differs from any given owner, so that
        // process is left out.
        if (owner && ownerOf(pid) != owner) return;
        found.push_back(pid);
    };
#if defined(Q_OS_LINUX)
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) continue;
        char path[4096];
        const QByteArray link = "/proc/" + entry.toLatin1() + "/exe";
        // readlink adds no terminating NUL, so the length travels with the buffer; an unreadable
        // link gives -1 and is skipped.
        const ssize_t length = ::readlink(link.constData(), path, sizeof path);
        if (length > 0) consider(pid, path, length);
    }
#elif defined(Q_OS_MACOS)
    // The first call only asks how many there are; the 64 spare entries leave room for processes
    // started before the second.
    std::vector<pid_t> pids(size_t(std::max(proc_listallpids(nullptr, 0), 0)) + 64);
    const int count = proc_listallpids(pids.data(), int(pids.size() * sizeof(pid_t)));
    for (int i = 0; i < count && i < int(pids.size()); ++i) {
        char path[PROC_PIDPATHINFO_MAXSIZE];
        const int length = proc_pidpath(pids[size_t(i)], path, sizeof path);
        if (length > 0) consider(qint64(pids[size_t(i)]), path, length);
    }
#endif
    return found;
}

}  // namespace vantle
