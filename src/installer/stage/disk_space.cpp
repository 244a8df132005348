/*
 * Weighs what a release will still take against free disk space. requireRoomForRelease works out
 * whether one volume or two are involved and hands each sum to requireFreeSpace, which logs it and
 * throws when it does not fit.
 */
#include "stage/disk_space.h"

#include <sys/stat.h>

#include <QFile>
#include <QStorageInfo>
#include <algorithm>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/text.h"

namespace vantle {

std::int64_t spaceNeeded(std::int64_t archiveSize, std::optional<std::int64_t> unpackedSize,
                         std::int64_t alreadyOnDisk) {
    // Clamped at zero, so surplus bytes on disk never offset the unpacked size. With archiveSize
    // 100, 30 on disk and no unpacked size: 70 + 200 = 270.
    return std::max<std::int64_t>(archiveSize - alreadyOnDisk, 0) + unpackedSize.value_or(2 * archiveSize);
}

void requireFreeSpace(const QString& folder, std::int64_t needed) {
    const QStorageInfo volume(folder);
    const std::int64_t free = volume.isValid() ? volume.bytesAvailable() : -1;
    log(QStringLiteral("[disk] 필요 %1, 남은 공간 %2 (%3)")
            .arg(fmtBytes(needed), free < 0 ? QStringLiteral("?") : fmtBytes(free), folder));
    // Unknown free space (-1) passes; only a known shortage throws.
    if (free >= 0 && free < needed)
        throw StateFailure(
            QStringLiteral("디스크 공간 부족: %1 필요, %2 남음 (%3)").arg(fmtBytes(needed), fmtBytes(free), folder),
            FailureCode::diskSpace);
}

void requireRoomForRelease(const QString& cacheDir, const QString& installRoot, std::int64_t archiveSize,
                           std::optional<std::int64_t> unpackedSize, std::int64_t alreadyOnDisk) {
    const QString rootVolume = nearestExistingFolder(installRoot);
    struct stat cache {
    }, root{};
    // A failed stat counts as one volume, so the whole sum is asked of the cache folder's.
    const bool oneVolume = ::stat(QFile::encodeName(cacheDir).constData(), &cache) != 0 ||
                           ::stat(QFile::encodeName(rootVolume).constData(), &root) != 0 || cache.st_dev == root.st_dev;
    if (oneVolume) return requireFreeSpace(cacheDir, spaceNeeded(archiveSize, unpackedSize, alreadyOnDisk));
    // 0 is a present value; an empty optional would add twice the archive's size here.
    requireFreeSpace(cacheDir, spaceNeeded(archiveSize, 0, alreadyOnDisk));
    requireFreeSpace(rootVolume, unpackedSize.value_or(2 * archiveSize));
}

}  // namespace vantle
