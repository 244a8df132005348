// Whether the release fits before its download starts: the archive goes to the cache
// folder's volume, the folder it is unpacked into to the install root's.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace vantle {

// What the release still needs: the archive's bytes not yet on disk, plus its unpacked
// size, or twice the archive's size when that is not known (zipped app bundles unpack to
// about one and a half to two times their archive).
std::int64_t spaceNeeded(std::int64_t archiveSize, std::optional<std::int64_t> unpackedSize,
                         std::int64_t alreadyOnDisk);

// Throws StateFailure "디스크 공간 부족: <needed> 필요, <free> 남음 (<folder>)" with
// FailureCode::diskSpace when folder's volume has less free space than needed.
void requireFreeSpace(const QString& folder, std::int64_t needed);

// Both volumes at once: the archive's missing bytes on the cache folder's, the unpacked
// size (or twice the archive's) on the install root's (the nearest folder of it that
// exists); one check of the sum (spaceNeeded) when they are one volume.
void requireRoomForRelease(const QString& cacheDir, const QString& installRoot, std::int64_t archiveSize,
                           std::optional<std::int64_t> unpackedSize, std::int64_t alreadyOnDisk);

}  // namespace vantle
