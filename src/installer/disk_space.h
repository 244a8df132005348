// Whether the release fits before its download starts: the archive and the folder it is
// unpacked into both go to the cache folder's volume.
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

}  // namespace vantle
