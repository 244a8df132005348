/*
 * Turns the files of earlier releases into small patches towards a new release's files. patchBases
 * picks the releases and makes their archives local; makePatches pairs files by path, unpacks both
 * sides with entryBytes, compresses with makePatch and appends what pays off to one blob,
 * recording each offset in the list. applyPatchInMemory reverses makePatch and needs the very same
 * base bytes. Bases hold archive paths, not bytes, so scratchDir has to stay until makePatches is
 * done.
 */
#include "publish/patch_maker.h"

#include <sys/resource.h>
#include <zstd.h>

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <set>

#include "publish/bucket.h"
#include "release/release_rules.h"
#include "shared/failures.h"
#include "shared/sha256.h"

namespace vantle::publish {
namespace {

// Enough window for the whole base and the whole target, as --patch-from takes it.
int windowLogFor(std::int64_t bytes) {
    // Rounds up to a power of two: 19,200,000 bytes give 25, as 2^24 is 16,777,216 and too small.
    // The cap of 31 matches the limit applyPatchInMemory sets for decoding.
    int log = 10;
    while (log < 31 && (std::int64_t(1) << log) < bytes) ++log;
    return std::max(log, 20);
}

// A high-water mark for the whole process, so steps before the patching may have set it.
std::int64_t peakResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
#ifdef Q_OS_MACOS
    return std::int64_t(usage.ru_maxrss);  // bytes there
#else
    // Linux counts ru_maxrss in kilobytes.
    return std::int64_t(usage.ru_maxrss) * 1024;
#endif
}

}  // namespace

QByteArray makePatch(const QByteArray& base, const QByteArray& target, int level) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (!context) throw std::bad_alloc();
    // Frees the context and returns the exception for the caller to throw, so the context must not
    // be used after a call.
    const auto failed = [context](std::size_t code) {
        const QString why = QString::fromLatin1(ZSTD_getErrorName(code));
        ZSTD_freeCCtx(context);
        return StateFailure(QStringLiteral("zstd: ") + why);
    };
    // Long distance matching finds blocks that moved far within a large base. The frame carries no
    // checksum of its own; makePatches records each patch's sha256 in the list.
    for (const auto& [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_enableLongDistanceMatching, 1},
          std::pair{ZSTD_c_windowLog, windowLogFor(base.size() + target.size())}, std::pair{ZSTD_c_checksumFlag, 0}})
        if (const std::size_t code = ZSTD_CCtx_setParameter(context, parameter, value); ZSTD_isError(code))
            throw failed(code);
    // zstd keeps a pointer to the base instead of copying it, and only for the next frame, so base
    // must stay unchanged until ZSTD_compress2 returns.
    if (const std::size_t code = ZSTD_CCtx_refPrefix(context, base.constData(), std::size_t(base.size()));
        ZSTD_isError(code))
        throw failed(code);
    // The bound covers incompressible input, whose frame is larger than the target, so a single
    // call has room enough.
    QByteArray patch(qsizetype(ZSTD_compressBound(std::size_t(target.size()))), Qt::Uninitialized);
    const std::size_t made = ZSTD_compress2(context, patch.data(), std::size_t(patch.size()), target.constData(),
                                            std::size_t(target.size()));
    if (ZSTD_isError(made)) throw failed(made);
    ZSTD_freeCCtx(context);
    patch.truncate(qsizetype(made));
    return patch;
}

QByteArray applyPatchInMemory(const QByteArray& base, const QByteArray& patch, std::int64_t expectedSize) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (!context) throw std::bad_alloc();
    QByteArray out(qsizetype(expectedSize), Qt::Uninitialized);
    // By default the streaming decoder refuses windows above 2^27 bytes, which windowLogFor
    // exceeds for large pairs.
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
    std::size_t result = ZSTD_DCtx_refPrefix(context, base.constData(), std::size_t(base.size()));
    ZSTD_inBuffer in{patch.constData(), std::size_t(patch.size()), 0};
    ZSTD_outBuffer output{out.data(), std::size_t(out.size()), 0};
    while (!ZSTD_isError(result) && in.pos < in.size) {
        result = ZSTD_decompressStream(context, &output, &in);
        // Zero means the frame is complete and flushed. Bytes after it stay unread, and the in.pos
        // check below rejects them.
        if (result == 0) break;
        if (output.pos == output.size && !ZSTD_isError(result)) {
            // The top of size_t's range holds zstd's error codes, so this value passes
            // ZSTD_isError and ends in the same throw.
            result = std::size_t(-1);  // longer than the file it should make
            break;
        }
    }
    ZSTD_freeDCtx(context);
    // A nonzero result here also covers a patch cut short: the input ran out while the frame still
    // expected more.
    if (ZSTD_isError(result) || result != 0 || in.pos != in.size || std::int64_t(output.pos) != expectedSize)
        throw StateFailure(QStringLiteral("the patch does not decode to %1 bytes").arg(expectedSize));
    return out;
}

QByteArray entryBytes(const QString& archiveFile, const FileIndexEntry& entry) {
    QFile file(archiveFile);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(entry.offset))
        throw ArchiveFailure(QStringLiteral("cannot read"), archiveFile);
    const QByteArray stored = file.read(entry.stored);
    // A short read means the index and the archive disagree; unpackEntry gets exactly the stored
    // length.
    if (stored.size() != entry.stored) throw ArchiveFailure(QStringLiteral("entry beyond the archive"), archiveFile);
    return unpackEntry(entry, stored);
}

std::vector<PatchBase> patchBases(const Bucket& bucket, const QString& prefix, const QString& platform,
                                  const QString& version, int count, const QString& scratchDir) {
    // For platform "macos", "App-1.2.0-macos.zip.index" gives version 1.2.0. The platform is
    // escaped so that its dots match literally.
    const QRegularExpression named(
        QStringLiteral("^(.+)-([^-/]+)-%1\\.zip\\.index$").arg(QRegularExpression::escape(platform)));
    struct Found {
        QString version;
        QString archive;
    };
    std::vector<Found> found;
    const QStringList names = bucket.list(prefix);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = named.match(name);
        // Equal versions are left out too, so a republished release is not patched against itself.
        if (!match.hasMatch() || compareVersions(match.captured(2), version) >= 0) continue;
        const QString archive = name.chopped(int(sizeof(".index") - 1));
        if (names.contains(archive)) found.push_back({match.captured(2), archive});
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return compareVersions(a.version, b.version) > 0; });
    std::vector<PatchBase> bases;
    for (const Found& release : found) {
        // Counts usable bases, not candidates: when the newest release cannot be read, the next
        // older one takes its place.
        if (int(bases.size()) >= count) break;
        try {
            const std::optional<StoredObject> index = bucket.read(prefix + release.archive + QStringLiteral(".index"));
            if (!index) continue;
            // Braced values are evaluated in order, so the index is parsed before the archive is
            // fetched, and a failure in either adds nothing.
            bases.push_back({release.version, FileIndex::parse(index->bytes),
                             bucket.localFile(prefix + release.archive, scratchDir)});
        } catch (const Failure&) {
            // An earlier release that cannot be read gives no patches; the release is not affected.
        }
    }
    return bases;
}

// Exactly 64 MiB still gets kPatchLevel; one byte more gets kLargeFilePatchLevel.
int patchLevelFor(std::int64_t fileSize) {
    return fileSize > kLargeFileForPatches ? kLargeFilePatchLevel : kPatchLevel;
}

MadePatches makePatches(const FileIndex& index, const QString& archiveFile, const std::vector<PatchBase>& bases) {
    const auto start = std::chrono::steady_clock::now();
    MadePatches made;
    made.list.archiveSha256 = index.archiveSha256;
    made.releases = int(bases.size());
    for (const FileIndexEntry& entry : index.entries) {
        if (entry.kind != FileIndexEntry::Kind::file || entry.size == 0 || entry.size > kLargestPatchedFile) continue;
        std::set<QString> patchedFrom;  // one patch a base's content, whichever release had it
        // Unpacked once, and only when some base qualifies, so unchanged files cost no read.
        std::optional<QByteArray> target;
        for (const PatchBase& base : bases) {
            const auto old = std::find_if(base.index.entries.begin(), base.index.entries.end(),
                                          [&entry](const FileIndexEntry& e) { return e.path == entry.path; });
            if (old == base.index.entries.end() || old->kind != FileIndexEntry::Kind::file ||
                old->sha256 == entry.sha256 || old->size == 0 || old->size > kLargestPatchedFile ||
                patchedFrom.count(old->sha256))
                continue;
            // Recorded before the patch is judged, so content whose patch was dropped is not tried
            // again from an older release.
            patchedFrom.insert(old->sha256);
            if (!target) target = entryBytes(archiveFile, entry);
            // The limit compares with the stored, compressed length: for 1000 stored bytes a patch
            // of 900 is kept and one of 901 dropped.
            const QByteArray patch = makePatch(entryBytes(base.archiveFile, *old), *target, patchLevelFor(entry.size));
            // Worth it only when it saves a tenth of the file's bytes at least: applying
            // one costs the installer more than fetching the file saves it otherwise (an
            // unrelated or incompressible file's patch is about as large as the file).
            if (patch.size() * 10 > entry.stored * 9) continue;
            // The blob's size before the append is this patch's offset, so the entry has to be
            // added first: after a 500-byte first patch at 0, the second starts at 500.
            made.list.entries.push_back(
                {entry.path, old->size, old->sha256, made.patches.size(), patch.size(), sha256Hex(patch)});
            made.patches += patch;
        }
    }
    made.list.patchesSize = made.patches.size();
    made.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    made.peakMemory = peakResidentBytes();
    return made;
}

}  // namespace vantle::publish
