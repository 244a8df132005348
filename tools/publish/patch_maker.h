// The release's binary patches against the last published releases (release/patch_list.h):
// for each file of the new archive that a file of the same path in one of them holds with
// other bytes, a zstd frame with that file as its referenced prefix, kept only where it is
// smaller than the file's own bytes in the archive.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "release/file_index.h"
#include "release/patch_list.h"

namespace vantle::publish {

class Bucket;

// One earlier release, as the bucket holds it.
struct PatchBase {
    QString version;
    FileIndex index;
    QString archiveFile;  // a local file with its archive's bytes
};

struct MadePatches {
    PatchList list;
    QByteArray patches;           // the patches object
    int releases = 0;             // how many earlier releases were patched against
    double seconds = 0;           // how long making them took
    std::int64_t peakMemory = 0;  // the process's peak resident bytes afterwards
};

// zstd's level for patches, by the file's length, as measured: on the real release pairs
// (README, "Binary patches") 19 gives the smallest patches (esbuild's 9.6 MB program: 616 KB
// in 4.2 s, where 15 gives 767 KB and 9 gives 935 KB); on a 200 MB file 19 took two minutes
// and found none of its twenty changed blocks (the patch was the whole file), where 9 found
// them all in about a second and 15 in 29 s.
inline constexpr int kPatchLevel = 19;
inline constexpr int kLargeFilePatchLevel = 9;
inline constexpr std::int64_t kLargeFileForPatches = std::int64_t(64) << 20;
int patchLevelFor(std::int64_t fileSize);

// A patch making target from base. Throws StateFailure when zstd refuses.
QByteArray makePatch(const QByteArray& base, const QByteArray& target, int level = kPatchLevel);
// target from base and the patch; throws StateFailure when it does not decode.
QByteArray applyPatchInMemory(const QByteArray& base, const QByteArray& patch, std::int64_t expectedSize);

// The unpacked bytes of one entry of a local archive. Throws ArchiveFailure.
QByteArray entryBytes(const QString& archiveFile, const FileIndexEntry& entry);

// The last `count` releases of the bucket's prefix (object names "<name>-<version>-<platform>.zip"
// with their ".index" beside) below version, newest first; their archives made local in
// scratchDir. Releases whose index or archive cannot be read are left out.
std::vector<PatchBase> patchBases(const Bucket& bucket, const QString& prefix, const QString& platform,
                                  const QString& version, int count, const QString& scratchDir);

// The patches of the new release (its index and local archive) against bases, each at
// patchLevelFor its file's length.
MadePatches makePatches(const FileIndex& index, const QString& archiveFile, const std::vector<PatchBase>& bases);

}  // namespace vantle::publish
