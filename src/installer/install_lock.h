// One installer at a time per user: an exclusive lock on a file in the hidden data
// folder. The kernel drops it when the holder dies, so a killed installer never blocks
// anyone; children the holder runs to completion inherit it, so an orphaned archive
// tool or copy still holds it until it has ended.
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

}  // namespace vantle
