#include "place/placement.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "root/install_root.h"
#include "shared/cancellation.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/running_programs.h"
#include "shared/test_hooks.h"

namespace vantle {

// A folder must stay a folder and a file a file; no copy fallback across volumes.
void renameEntry(const QString& from, const QString& to, bool folder) {
    const QFileInfo info(from);
    if (folder ? !info.isDir() : !info.isFile())
        throw FileSystemFailure(folder ? QStringLiteral("not a folder") : QStringLiteral("not a file"), from);
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throwErrno(QStringLiteral("cannot rename to %1").arg(to), from);
}

namespace {

// Waits up to bound until none of pids runs from contents any more (checked every 50 ms);
// false when some still do, left in pids.
QCoro::Task<bool> waitUntilEnded(QString contents, std::optional<uid_t> owner, std::vector<qint64>& pids,
                                 std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const std::vector<qint64> now = processesRunningFrom(contents, owner);
        std::erase_if(pids, [&now](qint64 pid) { return std::find(now.begin(), now.end(), pid) == now.end(); });
        if (pids.empty()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
}

}  // namespace

QCoro::Task<> quitIfRunning(QString bundlePath, std::optional<QString> selfBundle, const Cancellation& cancellation,
                            std::function<void()> onWaiting, std::chrono::milliseconds grace) {
    if (selfBundle && *selfBundle == bundlePath) co_return;  // never stop ourselves
    const QString contents = bundlePath + QStringLiteral("/Contents/");
    // The bundle and its Contents may be another user's links (the root is shared): one
    // pointing at "/" would make every process on the machine this bundle's.
    for (const QString& part : {bundlePath, contents.chopped(1)}) {
        const QFileInfo info(part);
        if (info.isSymLink()) {
            log(QStringLiteral("[quit] 번들 경로가 링크임 — 실행 중인 앱을 멈추지 않음 (%1)").arg(part));
            co_return;
        }
        if (!info.isDir()) co_return;
    }
    // By the executable's path, as the kernel knows it: the app, its helpers under
    // Contents/Frameworks, nothing that merely names the bundle in its arguments. As root,
    // only root's own processes: other users' are not this run's to stop.
    const std::optional<uid_t> owner = ::geteuid() == 0 ? std::optional<uid_t>(0) : std::nullopt;
    std::vector<qint64> running = processesRunningFrom(contents, owner);
    if (running.empty()) co_return;
    for (const qint64 pid : running) {
        log(QStringLiteral("[quit] 실행 중인 앱을 종료함 (pid %1)").arg(pid));
        requestQuit(pid);
    }
    // Until they have ended: the app launched next must be the new one, not the old one
    // still on its way out (which a plain open would bring to the front instead).
    if (co_await waitUntilEnded(contents, owner, running, grace)) co_return;
    log(QStringLiteral("[quit] 앱이 끝나기를 기다림 (pid %1)").arg(running.front()));
    if (onWaiting) onWaiting();
    // As long as the user takes: a close ends the run here, before anything is placed.
    while (!co_await waitUntilEnded(contents, owner, running, std::chrono::milliseconds(500))) cancellation.check();
    log(QStringLiteral("[quit] 앱이 끝남 — 설치를 계속함"));
}

#ifndef Q_OS_MACOS
void requestQuit(qint64 pid) { ::kill(pid_t(pid), SIGTERM); }
#endif

namespace {

// macOS 13 and later refuse a change to an app's bundle (EPERM) from a program signed by
// another team than the app's, unless the user allows it under App Management.
[[noreturn]] void rethrowWithAppManagement(const QString& bundle) {
    try {
        throw;
    } catch (const FileSystemFailure& failure) {
        if (failure.systemError() != EPERM) throw;
        throw StateFailure(QStringLiteral("macOS 가 앱 번들을 바꾸지 못하게 막음 (%1) — 시스템 설정 › 개인정보 보호 및 "
                                          "보안 › 앱 관리에서 Vantle Store 를 허용한 뒤 다시 시도하세요")
                               .arg(bundle),
                           FailureCode::appManagementDenied);
    }
}

}  // namespace

bool exchangeEntries(const QString& a, const QString& b) {
    if (featureWithheld("exchange")) return false;
    const QByteArray from = QFile::encodeName(a), to = QFile::encodeName(b);
#if defined(Q_OS_MACOS)
    const int done = ::renamex_np(from.constData(), to.constData(), RENAME_SWAP);
#elif defined(Q_OS_LINUX)
    const int done = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE);
#else
    errno = ENOSYS;
    const int done = -1;
#endif
    if (done == 0) return true;
    // A file system (or kernel) without the swap: the two-step move still works there.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP) return false;
    throwErrno(QStringLiteral("cannot swap with %1").arg(b), a);
}

QString freshBackupName(const QString& destination) {
    std::int64_t stamp = epochMillis(systemClock().now());
    while (QFileInfo::exists(destination + QStringLiteral("_bak_") + QString::number(stamp))) ++stamp;
    return destination + QStringLiteral("_bak_") + QString::number(stamp);
}

Placement placeBundle(const QString& source, const QString& destination, const QString& backupName,
                      const RenameFn& rename, const ExchangeFn& exchange) {
    Placement placement{destination, std::nullopt};
    const auto backupFor = [&] { return backupName.isEmpty() ? freshBackupName(destination) : backupName; };
    // Each step's names durable before the next: what a power cut leaves is one of the steps.
    // A folder that cannot be flushed does not undo a step already made.
    const auto durable = [&destination] {
        try {
            flushFolderOf(destination);
        } catch (const std::exception& error) {
            log(QStringLiteral("[swap] 설치 폴더를 디스크에 맞추지 못함 (무시)"), error);
        }
    };
    const bool replacing = QFileInfo(destination).isDir();
    if (replacing && QFileInfo(source).isDir()) {
        bool swapped = false;
        try {
            swapped = exchange(source, destination);
        } catch (const Failure&) {
            rethrowWithAppManagement(destination);
        }
        if (swapped) {
            durable();
            pausePoint("after-exchange");
            const QString backup = backupFor();
            try {
                rename(source, backup, /*folder=*/true);
                durable();
                placement.backup = backup;
            } catch (const std::exception& error) {
                log(QStringLiteral("[swap] 옛 번들을 백업 이름으로 옮기지 못함 — 임시 폴더에 둠"), error);
                placement.backup = source;
            }
            log(QStringLiteral("[swap] 새 번들과 맞바꿈 %1 — 옛 번들 → %2").arg(destination, *placement.backup));
            return placement;
        }
    }
    if (replacing) {
        placement.backup = backupFor();
        log(QStringLiteral("backup existing %1 → %2").arg(destination, *placement.backup));
        try {
            rename(destination, *placement.backup, /*folder=*/true);
        } catch (const Failure&) {
            rethrowWithAppManagement(destination);
        }
        durable();
    }
    pausePoint("after-backup");
    try {
        rename(source, destination, QFileInfo(source).isDir());
        durable();
        return placement;
    } catch (const std::exception& error) {
        log(QStringLiteral("placeBundle failed, rollback"), error);
        if (placement.backup && QFileInfo(*placement.backup).isDir()) {
            try {
                rename(*placement.backup, destination, /*folder=*/true);
            } catch (const std::exception& rollback) {
                log(QStringLiteral("rollback also failed"), rollback);
            }
        }
        rethrowWithAppManagement(destination);
    }
}

StaleBundle removeStaleBundle(const QString& oldPath, const QString& newPath, const QString& root,
                              std::optional<QString>* aside) {
    if (oldPath == newPath) return StaleBundle::samePlace;
    // Another spelling of the same folder (a case-insensitive volume, a link): removing
    // it would remove what was just installed.
    struct stat oldInfo {
    }, newInfo{};
    if (::stat(QFile::encodeName(oldPath).constData(), &oldInfo) == 0 &&
        ::stat(QFile::encodeName(newPath).constData(), &newInfo) == 0 && oldInfo.st_dev == newInfo.st_dev &&
        oldInfo.st_ino == newInfo.st_ino) {
        log(QStringLiteral("[stale] 새 설치본과 같은 폴더 — skip (%1)").arg(oldPath));
        return StaleBundle::samePlace;
    }
    // The record is outside input: it must never make us delete anything but a bundle
    // directly under our own root.
    const QString prefix = root + QLatin1Char('/');
    if (!oldPath.startsWith(prefix)) {
        log(QStringLiteral("[stale] 설치 루트 밖 — skip (%1)").arg(oldPath));
        return StaleBundle::outsideRoot;
    }
    const QString rest = oldPath.mid(prefix.size());
    if (rest.isEmpty() || rest.contains(QLatin1Char('/'))) {
        log(QStringLiteral("[stale] 설치 루트 직계 아님 — skip (%1)").arg(oldPath));
        return StaleBundle::notDirectChild;
    }
    if (!oldPath.endsWith(QStringLiteral(".app"))) {
        log(QStringLiteral("[stale] .app 아님 — skip (%1)").arg(oldPath));
        return StaleBundle::notBundle;
    }
    if (!QFileInfo(oldPath).isDir()) return StaleBundle::missing;
    try {
        if (aside) {
            const QString backup = freshBackupName(newPath);
            renameEntry(oldPath, backup, /*folder=*/true);
            *aside = backup;
            log(QStringLiteral("[stale] 옛 설치본을 치워 둠 → %1 (%2)").arg(backup, oldPath));
            return StaleBundle::setAside;
        }
        removeTree(oldPath);
        log(QStringLiteral("[stale] 옛 설치본 제거 → ") + oldPath);
        return StaleBundle::removed;
    } catch (const std::exception& error) {
        log(QStringLiteral("[stale] 제거 실패 (무시)"), error);
        return StaleBundle::failed;
    }
}

namespace {

// Only what placeBundle makes: <name>.app_bak_<13-digit ms stamp>. A user's own
// "Foo.app_bak_2024" is not ours to touch.
const QRegularExpression& backupName() {
    static const QRegularExpression pattern(QStringLiteral("^(.+\\.app)_bak_(\\d{13})$"));
    return pattern;
}

}  // namespace

QStringList interruptedBackups(const QString& root, const QStringList& bundleNames) {
    QStringList backups = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    backups.removeIf([&bundleNames](const QString& name) {
        const QRegularExpressionMatch match = backupName().match(name);
        return !match.hasMatch() || !bundleNames.contains(match.captured(1));
    });
    // Newest first: when several wait for the same place, the latest one goes back.
    std::sort(backups.begin(), backups.end(), [](const QString& a, const QString& b) {
        return backupName().match(a).captured(2).toLongLong() > backupName().match(b).captured(2).toLongLong();
    });
    return backups;
}

void restoreInterruptedPlacement(const QString& root, const QStringList& bundleNames) {
    for (const QString& name : interruptedBackups(root, bundleNames)) {
        const QString backup = root + QLatin1Char('/') + name;
        const QString destination = root + QLatin1Char('/') + backupName().match(name).captured(1);
        try {
            if (QFileInfo::exists(destination)) {
                if (!mayClearLeftover(root, backup)) {
                    log(QStringLiteral("[recover] 다른 사용자의 백업 — 건너뜀 (%1)").arg(backup));
                    continue;
                }
                removeTree(backup);  // the move that made it had succeeded
                log(QStringLiteral("[recover] leftover backup removed → ") + backup);
            } else {
                renameEntry(backup, destination, /*folder=*/true);
                log(QStringLiteral("[recover] interrupted update undone: %1 → %2").arg(backup, destination));
            }
        } catch (const std::exception& error) {
            log(QStringLiteral("[recover] failed (ignored)"), error);
        }
    }
}

}  // namespace vantle
