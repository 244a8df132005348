// One installer at a time per user: an exclusive lock on a file in the hidden data
// folder; and one at a time per install root, whoever runs it: a lock on a file in it. The kernel drops it when the
// holder dies, so a killed installer never blocks anyone; children the holder runs to completion inherit it, so an
// orphaned archive tool or copy still holds it until it has ended.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vantle {

class Cancellation;

class InstallLock {
public:
    // recordHolder: whether to write this process's pid into the file (one it owns).
    InstallLock(int fd, bool recordHolder);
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
// 0660 with the root's group when the root is group-writable (see shareWithRootGroup),
// else 0600, so nobody outside the group can hold it; null when there is none and this
// user cannot make one (a root they may not change). An existing one is opened read-only
// and taken only when it is a plain file with no other name, owned by this user, the
// root's owner or a member of the root's group: else StateFailure "설치 위치의 잠금 파일을
// 믿을 수 없음 (<why>): <path>" (FailureCode::lockFileUntrusted). Only a file made by this
// run is written (the holder's pid). A lock held by another run for more than ten minutes
// ends the wait with StateFailure "다른 설치가 <root> 을 10분 넘게 잠그고 있음 (pid <n>) —
// …" (FailureCode::installRootBusy). The root must exist. Taken after the user's lock,
// never before it, and held around recovery, unpacking and placement.
//
// The bound: a run holding the root longer is stuck or hostile (the root's lock covers
// unpacking, a delta's ranges and placement, minutes at most on a slow line); waiting
// longer only hides it from the user.
inline constexpr std::chrono::seconds kRootWaitBound{10 * 60};
QCoro::Task<std::unique_ptr<InstallLock>> acquireInstallRootLock(QString root, const Cancellation& cancellation,
                                                                 std::function<void(std::optional<qint64>)> onWait,
                                                                 std::chrono::seconds waitBound = kRootWaitBound);
QString installRootLockPath(const QString& root);

}  // namespace vantle
