// What an update replaced, removed after the new app is launched: the old bundle under
// its backup name, an older bundle set aside, the run's staging folder. The run's locks
// stay held until then, so no other run meets a tree half removed; what a bound or a kill
// leaves is cleared by the next run (backups whose place holds a bundle, staging folders
// of ended runs).
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <vector>

namespace vantle {

class Cancellation;
class InstallLock;
class StagingDir;

// Long enough for a 20,000-file bundle on a slow disk (5–8 s on a fast one); a window
// left open much longer beside the launched app would look stuck.
inline constexpr std::chrono::milliseconds kRemovalBound{30'000};

class ReplacedBundles {
public:
    ReplacedBundles();
    ~ReplacedBundles();  // gives up the locks; a staging folder still held is removed here
    ReplacedBundles(const ReplacedBundles&) = delete;
    ReplacedBundles& operator=(const ReplacedBundles&) = delete;

    void add(const QString& path);
    void hold(std::unique_ptr<InstallLock> lock);
    // Its folder goes with the rest, last.
    void hold(std::unique_ptr<StagingDir> staging);

    // Removes them on a pool thread, the loop left free; ends when all are gone, when bound
    // passes or when closed is requested (what is left stays). Logs "[cleanup] 제거함 →
    // <path> (<ms>ms)", "[cleanup] 제거 실패 (무시) :: …" and, stopped, "[cleanup] 다 지우지
    // 못함 (<why>) — 다음 실행이 마저 지움 (<path>)". Never throws. Locks are given up after.
    QCoro::Task<> remove(const Cancellation& closed, std::chrono::milliseconds bound = kRemovalBound);

private:
    QStringList paths_;
    std::vector<std::unique_ptr<InstallLock>> locks_;
    std::unique_ptr<StagingDir> staging_;
};

}  // namespace vantle
