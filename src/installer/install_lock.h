// One installer at a time per user: an exclusive lock on a file in the hidden data
// folder; and one at a time per install root, whoever runs it: a lock on a file in it. The kernel drops it when the
// holder dies, so a killed installer never blocks anyone; children the holder runs to completion inherit it, so an
// orphaned archive tool or copy still holds it until it has ended.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace vantle {

class Cancellation;

class InstallLock {
public:
    explicit InstallLock(int fd);
    ~InstallLock();  // releases the lock
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd_;
};

// Takes the lock. While another process holds it, calls onWait once with the holder's
// pid (when it recorded one) and tries again every 250 ms. Throws CancelledFailure when
// the token is cancelled meanwhile, FileSystemFailure when the lock file cannot be opened.
QCoro::Task<std::unique_ptr<InstallLock>> acquireInstallLock(const Cancellation& cancellation,
                                                             std::function<void(std::optional<qint64>)> onWait);

// The same for the install root, which users share: "<root>/.vantle-install.lock", made
// with the root's group and its group's write bit (see shareWithRootGroup), opened read-
// only when another user made it and it is not ours to write; null when there is none
// and this user cannot make one (a root they may not change). The root must exist. Taken
// after the user's lock, never before it, and held around recovery, unpacking and
// placement.
QCoro::Task<std::unique_ptr<InstallLock>> acquireInstallRootLock(QString root, const Cancellation& cancellation,
                                                                 std::function<void(std::optional<qint64>)> onWait);
QString installRootLockPath(const QString& root);

}  // namespace vantle
