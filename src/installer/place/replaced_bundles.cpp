/*
 * Gathers replaced bundles, a staging folder and install locks, then deletes the folders in one
 * posted job. Adding and holding only collect; remove does the work and afterwards drops the paths
 * and locks. Deletion is best effort: failures are logged, and so is what remains after a stop.
 */
#include "place/replaced_bundles.h"

#include <QElapsedTimer>
#include <QTimer>
#include <atomic>

#include "place/install_lock.h"
#include "root/install_root.h"
#include "shared/cancellation.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/test_hooks.h"
#include "shared/worker_pool.h"

namespace vantle {

ReplacedBundles::ReplacedBundles() = default;
ReplacedBundles::~ReplacedBundles() = default;

void ReplacedBundles::add(const QString& path) { paths_ << path; }

void ReplacedBundles::hold(std::unique_ptr<InstallLock> lock) {
    if (lock) locks_.push_back(std::move(lock));
}

void ReplacedBundles::hold(std::unique_ptr<StagingDir> staging) { staging_ = std::move(staging); }

QCoro::Task<> ReplacedBundles::remove(const Cancellation& closed, std::chrono::milliseconds bound) {
    QStringList paths = paths_;
    if (staging_) paths << staging_->release();
    // Stopped by the bound or by the window's close, whichever comes first.
    Cancellation stop(&closed);
    QTimer bounded;
    bounded.setSingleShot(true);
    QObject::connect(&bounded, &QTimer::timeout, &stop, [&stop] { stop.request(); });
    // A zero or negative bound stops at once; a timer would have to wait for the event loop.
    if (bound.count() <= 0)
        stop.request();
    else
        bounded.start(bound);
    std::atomic<int> done{0};
    {
        // The group's scope ends before done is read below. The job holds paths and done by
        // reference, so both are declared outside it.
        WorkGroup group(stop);
        group.post([&paths, &group, &done] {
            int entries = 0;
            const auto stopped = [&group, &entries] {
                if (++entries == 3) pausePoint("during-removal");
                return group.stopped();
            };
            for (const QString& path : paths) {
                QElapsedTimer spent;
                spent.start();
                try {
                    removeTree(path, stopped);
                    log(QStringLiteral("[cleanup] 제거함 → %1 (%2ms)").arg(path).arg(spent.elapsed()));
                    ++done;
                } catch (const std::exception& error) {
                    // A path interrupted by the stop stays uncounted, so it is listed among the
                    // remaining ones.
                    if (group.stopped()) return;
                    log(QStringLiteral("[cleanup] 제거 실패 (무시)"), error);
                    ++done;
                }
            }
        });
        try {
            co_await group.finished();
        } catch (const std::exception&) {
            // Stopped: said below with what is left.
        }
    }
    // done serves as an index into paths, so failed removals count too. Stopped in the second of
    // three, it is 1 and mid(1) names the last two.
    if (done < paths.size())
        log(QStringLiteral("[cleanup] 다 지우지 못함 (%1) — 다음 실행이 마저 지움 (%2)")
                .arg(closed.requested() ? QStringLiteral("창이 닫힘")
                                        : QStringLiteral("%1초 제한").arg(bound.count() / 1000))
                .arg(paths.mid(done).join(QStringLiteral(", "))));
    paths_.clear();
    // The locks are held until the removal has ended or been stopped.
    locks_.clear();
}

}  // namespace vantle
