#include "delta/delta_update.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#ifdef __APPLE__
#include <sys/clonefile.h>
#include <sys/xattr.h>
#endif

#include <QCoroTask>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "delta/delta_fallback.h"
#include "delta/delta_plan.h"
#include "delta/patch_apply.h"
#include "net/http_client.h"
#include "release/archive_entries.h"
#include "release/file_index.h"
#include "root/install_root.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/sha256.h"
#include "shared/test_hooks.h"
#include "shared/text.h"
#include "shared/worker_pool.h"
#include "stage/staged_tree.h"
#include "stage/tree_check.h"
#include "transfer/byte_ranges.h"

namespace vantle {
namespace {

using Kind = FileIndexEntry::Kind;
using Reason = DeltaFallbackReason;

// A server that cannot serve the ranges costs the delta, not the run.
DeltaFallback fallbackFor(const RangeRefusal& refused) {
    switch (refused.kind()) {
        case RangeRefusal::Kind::wholeAnswer:
            return DeltaFallback(Reason::wholeAnswer, refused.text());
        case RangeRefusal::Kind::status:
            return DeltaFallback(Reason::rangeStatus, refused.text());
        case RangeRefusal::Kind::mismatch:
            return DeltaFallback(Reason::rangeMismatch, refused.text());
        case RangeRefusal::Kind::tooLong:
            return DeltaFallback(Reason::rangeTooLong, refused.text());
        case RangeRefusal::Kind::tooShort:
            return DeltaFallback(Reason::rangeShort, refused.text());
    }
    return DeltaFallback(Reason::rangeStatus, refused.text());
}

DeltaFallback indexTooLarge() {
    return DeltaFallback(Reason::indexTooLarge,
                         QStringLiteral("파일 목록이 너무 큼 (%1 바이트 초과)").arg(kMaxFileIndexBytes));
}

// The modes the archive's extraction gives.
mode_t fileMode(const FileIndexEntry& entry) { return installedFileMode(mode_t(entry.mode)); }
mode_t folderMode(const FileIndexEntry& entry) { return installedFolderMode(mode_t(entry.mode)); }

// Where the built tree is read back for its check: on Linux the folder held open, whatever
// its name in the root now is; elsewhere its path (in a folder only this user may enter).
QString treeRoot(const StagedTree& staged) {
#ifdef __linux__
    return QStringLiteral("/proc/self/fd/%1").arg(staged.fd());
#else
    return staged.shownAs();
#endif
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

#ifdef __APPLE__
// A clone carries its source's extended attributes; a fresh install has none but what the
// archive holds.
void removeExtendedAttributes(int fd) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0, 0);
    if (size <= 0) return;
    std::vector<char> names(std::size_t(size));
    const ssize_t got = ::flistxattr(fd, names.data(), names.size(), 0);
    for (ssize_t at = 0; at < got; at += ssize_t(std::strlen(names.data() + at)) + 1)
        ::fremovexattr(fd, names.data() + at, 0);
}
#endif

enum class CopyWay { cloned, copied };

// Puts the installed file's bytes at target, sharing its blocks where the file system can
// clone, and gives the SHA-256 of what target then holds (read back from a clone; hashed
// as written for a copy, so both vouch for the staged bytes, not the source's).
// A file the system will not let us take or change (EPERM: an immutable flag such as uchg on
// the installed file, carried by its clone) costs the delta, not the run.
FileSystemFailure failureOrProtected(const QString& what, const QString& path, const QByteArray& source) {
    if (errno == EPERM)
        throw DeltaFallback(Reason::installedProtected,
                            QStringLiteral("설치된 파일을 시스템이 보호함: %1").arg(QFile::decodeName(source)));
    return FileSystemFailure(what, path);
}

std::pair<QString, CopyWay> copyInstalledFile(const QByteArray& source, const StagedTree& staged,
                                              const QByteArray& target, mode_t mode) {
    // Never blocks on a pipe or a device put in the file's place: only a regular file is read.
    int in = ::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (featureWithheld("installed-file-access")) {  // as a system that protects the file
        if (in >= 0) ::close(in);
        in = -1;
        errno = EPERM;
    }
    if (in < 0) throw failureOrProtected(QStringLiteral("cannot read"), QFile::decodeName(source), source);
    const FileCloser inCloser{in};
    struct stat status {};
    if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode))
        throw DeltaFallback(Reason::installedChanged,
                            QStringLiteral("설치된 파일이 도중에 바뀜: %1").arg(QFile::decodeName(source)));
    const auto failed = [&](const QString& what) { return failureOrProtected(what, staged.where(target), source); };
#ifdef __APPLE__
    staged.makeFoldersAbove(target);
    if (::fclonefileat(in, staged.fd(), target.constData(), CLONE_NOFOLLOW) == 0) {
        const int out = ::openat(staged.fd(), target.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (out < 0) throw failed(QStringLiteral("cannot read"));
        const FileCloser outCloser{out};
        // A clone carries the installed file's flags, mode, attributes and access list.
        // Flags first: uchg would keep the clone from being changed, or removed with the
        // staging folder. Then writable: a read-only file's attributes cannot be removed.
        // Then the tree a fresh install makes: no attributes, no access list, the release's mode.
        if (::fchflags(out, 0) != 0) throw failed(QStringLiteral("cannot clear the flags"));
        if (::fchmod(out, mode | S_IRUSR | S_IWUSR) != 0) throw failed(QStringLiteral("cannot set the mode"));
        removeExtendedAttributes(out);
        removeAccessList(out);
        if (::fchmod(out, mode) != 0) throw failed(QStringLiteral("cannot set the mode"));
        const std::optional<QString> digest = sha256OfOpenFile(out);
        if (!digest) throw failed(QStringLiteral("cannot read"));
        staged.sealFile(out, target);
        return {*digest, CopyWay::cloned};
    }
    const int out = staged.createFile(target, O_WRONLY);
#else
    const int out = staged.createFile(target, O_RDWR);
#endif
    const FileCloser outCloser{out};
#ifdef __linux__
    if (::ioctl(out, FICLONE, in) == 0) {
        const std::optional<QString> digest = sha256OfOpenFile(out);
        if (!digest) throw failed(QStringLiteral("cannot read"));
        if (::fchmod(out, mode) != 0) throw failed(QStringLiteral("cannot set the mode"));
        staged.sealFile(out, target);
        return {*digest, CopyWay::cloned};
    }
#endif
    // No clones here (ext4, or another volume): one pass that reads, hashes and writes.
    thread_local std::vector<char> buffer(1 << 20);
    Sha256 digest;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileSystemFailure(QStringLiteral("cannot read"), QFile::decodeName(source));
        }
        digest.update(buffer.data(), std::size_t(n));
        if (!writeAll(out, buffer.data(), qsizetype(n))) throw failed(QStringLiteral("cannot write"));
    }
    if (::fchmod(out, mode) != 0) throw failed(QStringLiteral("cannot set the mode"));
    staged.sealFile(out, target);
    return {digest.finishHex(), CopyWay::copied};
}

}  // namespace

FileIndex checkedFileIndex(const DeltaSource& request, const QByteArray& text) {
    const QString actual = sha256Hex(text);
    if (actual != request.indexSha256.toLower())
        throw DeltaFallback(
            Reason::indexDigestMismatch,
            QStringLiteral("파일 목록 sha256 불일치 expected=%1 actual=%2").arg(request.indexSha256.toLower(), actual));
    FileIndex index;
    try {
        index = FileIndex::parse(text);
    } catch (const Failure& failure) {
        throw DeltaFallback(Reason::indexMalformed,
                            QStringLiteral("파일 목록의 형식이 맞지 않음: %1").arg(failure.message()));
    }
    if (index.archiveSha256 != request.archiveSha256.toLower() || index.archiveSize != request.archiveSize)
        throw DeltaFallback(Reason::indexOfAnotherArchive, QStringLiteral("파일 목록이 이 아카이브의 것이 아님"));
    return index;
}

QCoro::Task<FetchedIndex> fetchFileIndex(const DeltaSource& request, HttpSession& session,
                                         const Cancellation& cancellation) {
    HttpGet get(request.indexUrl, session);
    QByteArray body;
    // Cut at the length the release gives (signed, in builds with keys), not only at the
    // general limit: the digest is checked only once the body is in.
    const qint64 limit = std::min<qint64>(request.indexSize.value_or(kMaxFileIndexBytes), kMaxFileIndexBytes);
    const auto tooLong = [&request, limit] {
        if (!request.indexSize || *request.indexSize > kMaxFileIndexBytes) return indexTooLarge();
        return DeltaFallback(Reason::indexTooLarge,
                             QStringLiteral("파일 목록이 주어진 길이 (%1 바이트) 와 다름").arg(limit));
    };
    get.onHead([&](const HttpHead& head) {
        if (head.status != 200)
            throw DeltaFallback(Reason::indexStatus, QStringLiteral("파일 목록 조회 실패 %1").arg(head.status));
        if (head.contentLength &&
            (*head.contentLength > limit || (request.indexSize && *head.contentLength != *request.indexSize)))
            throw tooLong();
    });
    get.onChunk([&](const char* data, qsizetype size) {
        if (body.size() + size > limit) throw tooLong();
        body.append(data, size);
    });
    log(QStringLiteral("[delta] 파일 목록 GET %1").arg(request.indexUrl));
    co_await get.get(&cancellation);
    FileIndex index;
    co_await runOnPool([&] { index = checkedFileIndex(request, body); }, cancellation);
    co_return FetchedIndex{std::move(index), std::move(body)};
}

namespace {

// One fetched entry into the staged tree from the range that holds it, its unpacked bytes
// hashed as written.
void unpackFetched(const FileIndexEntry& entry, int fd, std::int64_t rangeStart, const StagedTree& staged) {
    const std::int64_t base = entry.offset - rangeStart;
    const QByteArray target = QFile::encodeName(entry.path);
    const int out = staged.createFile(target, O_WRONLY);
    const FileCloser closer{out};
    Sha256 digest;
    unpackEntry(
        entry,
        [&](qint64 at, qint64 n) {
            QByteArray bytes(n, Qt::Uninitialized);
            if (::pread(fd, bytes.data(), std::size_t(n), off_t(base + at)) != ssize_t(n))
                throw FileSystemFailure(QStringLiteral("cannot read"), staged.where(target));
            return bytes;
        },
        [&](const char* data, qint64 n) {
            digest.update(data, std::size_t(n));
            if (!writeAll(out, data, qsizetype(n)))
                throw FileSystemFailure(QStringLiteral("cannot write"), QFile::decodeName(target));
        });
    if (digest.finishHex() != entry.sha256)
        throw DeltaFallback(Reason::fetchedDigestMismatch,
                            QStringLiteral("받은 항목의 sha256 이 맞지 않음: %1").arg(entry.path));
    if (::fchmod(out, fileMode(entry)) != 0)
        throw FileSystemFailure(QStringLiteral("cannot set the mode"), QFile::decodeName(target));
    staged.sealFile(out, target);
}

// The index's folders (their modes set last) and empty files, made before anything is
// copied or fetched into them; its links, made last.
void addFoldersLinksAndEmptyFiles(const FileIndex& index, StagedTree& staged, std::vector<char>& verified) {
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const FileIndexEntry& entry = index.entries[i];
        const QByteArray path = QFile::encodeName(entry.path);
        if (entry.kind == Kind::folder) staged.addFolder(path, folderMode(entry));
        if (entry.kind == Kind::link) staged.addLink(path, QFile::encodeName(entry.linkTarget));
        if (entry.kind == Kind::file && entry.size == 0) {
            const int fd = staged.createFile(path, O_WRONLY);
            const FileCloser closer{fd};
            if (::fchmod(fd, fileMode(entry)) != 0)
                throw FileSystemFailure(QStringLiteral("cannot set the mode"), staged.where(path));
            staged.sealFile(fd, path);
            verified[i] = 1;
        }
    }
}

// One action that needs nothing from the network, on a pool thread.
void runLocal(const FileAction& action, const FileIndex& index, const StagedTree& staged, std::atomic<int>& cloned,
              std::vector<char>& verified) {
    const FileIndexEntry& entry = index.entries[action.entry];
    switch (action.kind) {
        case FileAction::Kind::reuse: {
            const auto [digest, way] = copyInstalledFile(QFile::encodeName(action.source), staged,
                                                         QFile::encodeName(entry.path), fileMode(entry));
            if (digest != entry.sha256)
                throw DeltaFallback(Reason::installedChanged,
                                    QStringLiteral("설치된 파일이 도중에 바뀜: %1").arg(action.source));
            if (way == CopyWay::cloned) ++cloned;
            break;
        }
        case FileAction::Kind::fetch:
        case FileAction::Kind::patch:
            return;  // the range's answer writes it
    }
    verified[action.entry] = 1;
}

// A patched file from its patch's range (fd holds the range from offset 0) and its base,
// on a pool thread; false when the patch cannot be used (logged; the file is left for
// the archive, its staged copy removed).
bool runPatched(const FileAction& action, const FileIndex& index, int fd, std::int64_t rangeStart,
                const StagedTree& staged) {
    const FileIndexEntry& entry = index.entries[action.entry];
    const QByteArray target = QFile::encodeName(entry.path);
    try {
        Sha256 patchDigest;
        for (std::int64_t at = 0; at < action.length;) {
            QByteArray bytes(qsizetype(std::min<std::int64_t>(1 << 20, action.length - at)), Qt::Uninitialized);
            if (::pread(fd, bytes.data(), std::size_t(bytes.size()), off_t(action.offset - rangeStart + at)) !=
                ssize_t(bytes.size()))
                throw PatchUnusable(QStringLiteral("패치를 읽을 수 없음"));
            patchDigest.update(bytes.constData(), std::size_t(bytes.size()));
            at += bytes.size();
        }
        if (patchDigest.finishHex() != action.patchSha256)
            throw PatchUnusable(QStringLiteral("패치의 sha256 이 맞지 않음"));
        const int out = staged.createFile(target, O_RDWR);  // mapped for writing: read too
        const FileCloser closer{out};
        const PatchedFile made = applyPatch(QFile::encodeName(action.source), action.baseSize, fd,
                                            action.offset - rangeStart, action.length, out, entry.size);
        if (made.size != entry.size || made.sha256 != entry.sha256)
            throw PatchUnusable(QStringLiteral("패치로 만든 파일의 sha256 이 맞지 않음"));
        if (::fchmod(out, fileMode(entry)) != 0)
            throw FileSystemFailure(QStringLiteral("cannot set the mode"), staged.where(target));
        staged.sealFile(out, target);
        return true;
    } catch (const PatchUnusable& unusable) {
        log(QStringLiteral("[patch] 패치를 쓰지 못함 — 아카이브에서 받음: %1 (%2)").arg(entry.path, unusable.why()));
        ::unlinkat(staged.fd(), target.constData(), 0);
        return false;
    }
}

// One action from its range's bytes (fd holds the range from offset 0), on a pool thread.
void runFetched(const FileAction& action, const FileIndex& index, int fd, std::int64_t rangeStart,
                const StagedTree& staged, std::vector<char>& verified) {
    switch (action.kind) {
        case FileAction::Kind::fetch:
            unpackFetched(index.entries[action.entry], fd, rangeStart, staged);
            break;
        case FileAction::Kind::reuse:
        case FileAction::Kind::patch:
            return;  // never in the archive's ranges
    }
    verified[action.entry] = 1;
}

// The staged tree against the index: every entry there with its kind, mode, length and
// link, every file's bytes checked on the way in, and nothing else.
void requireTreeMatchesIndex(const FileIndex& index, const QString& stagingDir, const QString& bundleName,
                             const std::vector<char>& verified) {
    const std::vector<TreeDifference> differences = compareTreeWithIndex(
        index, stagingDir + QLatin1Char('/') + bundleName, bundleName, TreeComparison{0, &verified, true});
    if (!differences.empty())
        throw DeltaFallback(Reason::treeDiffers, QStringLiteral("만든 트리가 파일 목록과 다름: %1 (%2)")
                                                     .arg(differences.front().path, differences.front().what));
}

}  // namespace

QCoro::Task<PatchList> fetchPatchList(const DeltaSource& source, HttpSession& session,
                                      const Cancellation& cancellation) {
    const PatchSource& patches = *source.patches;
    const qint64 limit = std::min<qint64>(patches.listSize.value_or(kMaxPatchListBytes), kMaxPatchListBytes);
    HttpGet get(patches.listUrl, session);
    QByteArray body;
    get.onHead([&](const HttpHead& head) {
        if (head.status != 200) throw PatchUnusable(QStringLiteral("패치 목록 조회 실패 %1").arg(head.status));
        if (head.contentLength && *head.contentLength > limit)
            throw PatchUnusable(QStringLiteral("패치 목록이 주어진 길이 (%1 바이트) 보다 김").arg(limit));
    });
    get.onChunk([&](const char* data, qsizetype size) {
        if (body.size() + size > limit)
            throw PatchUnusable(QStringLiteral("패치 목록이 주어진 길이 (%1 바이트) 보다 김").arg(limit));
        body.append(data, size);
    });
    log(QStringLiteral("[patch] 패치 목록 GET %1").arg(patches.listUrl));
    try {
        co_await get.get(&cancellation);
    } catch (const NetworkFailure& failed) {
        throw PatchUnusable(failed.message());
    }
    if (sha256Hex(body) != patches.listSha256.toLower())
        throw PatchUnusable(QStringLiteral("패치 목록의 sha256 이 맞지 않음"));
    PatchList list;
    try {
        list = PatchList::parse(body);
    } catch (const Failure& failure) {
        throw PatchUnusable(failure.message());
    }
    if (list.archiveSha256 != source.archiveSha256.toLower())
        throw PatchUnusable(QStringLiteral("패치 목록이 이 아카이브의 것이 아님"));
    co_return list;
}

namespace {

// The patch list, or nothing when it cannot be used (logged): patches are a saving, never
// a condition. Throws only CancelledFailure.
QCoro::Task<std::optional<PatchList>> usablePatchList(const DeltaSource& source, HttpSession& session,
                                                      const Cancellation& cancellation) {
    try {
        co_return co_await fetchPatchList(source, session, cancellation);
    } catch (const PatchUnusable& unusable) {
        log(QStringLiteral("[patch] 패치 목록을 쓰지 않음: %1").arg(unusable.why()));
    }
    co_return std::nullopt;
}

QCoro::Task<PreparedDelta> planWith(const DeltaSource& source, FetchedIndex fetched, std::optional<PatchList> patches,
                                    const Cancellation& cancellation);

}  // namespace

QCoro::Task<PreparedDelta> prepareDelta(const DeltaSource& source, HttpSession& session,
                                        const Cancellation& cancellation) {
    if (!source.patches) {
        FetchedIndex fetched = co_await fetchFileIndex(source, session, cancellation);
        co_return co_await planWith(source, std::move(fetched), std::nullopt, cancellation);
    }
    // The list and the index together: one round trip, not two. Both end before anything leaves.
    QCoro::Task<std::optional<PatchList>> listing = usablePatchList(source, session, cancellation);
    std::exception_ptr failure;
    FetchedIndex fetched;
    try {
        fetched = co_await fetchFileIndex(source, session, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    std::optional<PatchList> patches;
    try {
        patches = co_await std::move(listing);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return co_await planWith(source, std::move(fetched), std::move(patches), cancellation);
}

QCoro::Task<PreparedDelta> planFromIndex(const DeltaSource& source, FetchedIndex fetched,
                                         const Cancellation& cancellation, HttpSession* session) {
    std::optional<PatchList> patches;
    if (source.patches && session) patches = co_await usablePatchList(source, *session, cancellation);
    co_return co_await planWith(source, std::move(fetched), std::move(patches), cancellation);
}

namespace {

QCoro::Task<PreparedDelta> planWith(const DeltaSource& source, FetchedIndex fetched, std::optional<PatchList> patches,
                                    const Cancellation& cancellation) {
    PreparedDelta prepared;
    prepared.index = std::move(fetched.index);
    prepared.indexText = std::move(fetched.text);
    prepared.patches = std::move(patches);
    const qint64 indexBytes = prepared.indexText.size();
    const FileIndex& index = prepared.index;
    co_await runOnPool([&prepared] { prepared.bundleName = deltaBundleName(prepared.index); }, cancellation);
    prepared.plan = co_await planDelta(index, source.installedBundle, cancellation,
                                       prepared.patches ? &*prepared.patches : nullptr);
    const DeltaPlan& plan = prepared.plan;
    const std::int64_t cost =
        plan.rangeBytes + indexBytes + (prepared.patches ? std::int64_t(prepared.patches->toText().size()) : 0);
    if (cost * 2 > source.archiveSize)
        throw DeltaFallback(Reason::littleGain, QStringLiteral("얻는 것이 적음: 받을 %1 가 아카이브 %2 의 절반을 넘음")
                                                    .arg(fmtBytes(cost), fmtBytes(source.archiveSize)));
    const auto files = std::count_if(index.entries.begin(), index.entries.end(),
                                     [](const FileIndexEntry& entry) { return entry.kind == Kind::file; });
    log(QStringLiteral("[delta] 파일 %1개 중 %2개는 설치된 번들에서, %3개는 아카이브에서 (범위 %4개, %5 / %6)")
            .arg(files)
            .arg(plan.count(FileAction::Kind::reuse))
            .arg(plan.count(FileAction::Kind::fetch))
            .arg(plan.ranges.size())
            .arg(fmtBytes(plan.rangeBytes - plan.patchBytes), fmtBytes(source.archiveSize)));
    if (plan.count(FileAction::Kind::patch) > 0)
        log(QStringLiteral("[patch] 파일 %1개는 패치로 (범위 %2개, %3)")
                .arg(plan.count(FileAction::Kind::patch))
                .arg(plan.patchRanges.size())
                .arg(fmtBytes(plan.patchBytes)));
    co_return prepared;
}

}  // namespace

QCoro::Task<QString> stageByDelta(const DeltaSource& source, const PreparedDelta& prepared, const StagingDir& staging,
                                  const DownloadProgressCallback& onBytes, HttpSession& session,
                                  const Cancellation& cancellation, StagedDeltaCounts* counts) {
    const FileIndex& index = prepared.index;
    DeltaPlan plan = prepared.plan;  // a patch that cannot be used becomes a fetch
    StagedTree staged(staging.fd(), staging.path());
    std::vector<char> verified(index.entries.size(), 0);
    // Every step that walks the tree or writes files runs on the pool: the window keeps drawing.
    co_await runOnPool([&] { addFoldersLinksAndEmptyFiles(index, staged, verified); }, cancellation);

    // What needs no network runs on other threads while the ranges come in.
    // Stopped with the run, or when either side fails.
    Cancellation halt(&cancellation);
    std::atomic<int> cloned{0};
    std::vector<std::size_t> local;
    for (std::size_t a = 0; a < plan.actions.size(); ++a)
        if (!plan.actions[a].fetches()) local.push_back(a);
    QCoro::Task<> copying = runParallel(
        local.size(), [&](std::size_t k) { runLocal(plan.actions[local[k]], index, staged, cloned, verified); }, halt);
    std::exception_ptr failure;
    ProgressSchedule schedule(plan.rangeBytes);
    if (onBytes && !plan.ranges.empty()) onBytes(DownloadProgress{0, plan.rangeBytes, 0, 0});
    int requests = 0;
    // The patches and the archive's ranges at once, on the one session; a file whose patch
    // cannot be used is fetched from the archive afterwards. Every failure waits for what
    // is in flight before it leaves.
    std::size_t patched = 0;
    std::vector<std::size_t> unpatched;
    const auto patchPhase = [&]() -> QCoro::Task<> {
        if (plan.patchRanges.empty() || !prepared.patches || !source.patches) co_return;
        std::vector<char> made(plan.actions.size(), 0);
        RangeFetch patchFetch{source.patches->patchesUrl, prepared.patches->patchesSize, staging.path(), staging.fd()};
        patchFetch.maxMergedLength = kDeltaMaxRange;
        patchFetch.scratchPrefix = ".patch-range-";
        Cancellation patchHalt(&halt);
        try {
            requests += co_await fetchRanges(
                session, patchFetch, plan.patchRanges,
                [&](const ByteRange& range, int fd) {
                    for (const std::size_t a : range.entries)
                        if (runPatched(plan.actions[a], index, fd, range.start, staged)) {
                            made[a] = 1;
                            verified[plan.actions[a].entry] = 1;
                        }
                },
                [&](std::int64_t size) {
                    if (const std::optional<DownloadProgress> report = schedule.add(size); report && onBytes)
                        onBytes(*report);
                },
                patchHalt);
        } catch (const RangeRefusal& refused) {
            log(QStringLiteral("[patch] 패치를 받지 못함 — 아카이브에서 받음 (%1)").arg(refused.text()));
        } catch (const NetworkFailure& failed) {
            if (halt.requested()) throw;
            log(QStringLiteral("[patch] 패치를 받지 못함 — 아카이브에서 받음 (%1)").arg(failed.message()));
        }
        for (std::size_t a = 0; a < plan.actions.size(); ++a) {
            if (plan.actions[a].kind != FileAction::Kind::patch) continue;
            if (made[a]) {
                ++patched;
            } else {
                unpatched.push_back(a);
            }
        }
    };
    QCoro::Task<> patching = patchPhase();
    const auto fetchFromArchive = [&](const std::vector<ByteRange>& wanted) -> QCoro::Task<> {
        if (wanted.empty()) co_return;
        // Named, not a braced temporary in the co_await: g++ 12 destroys such a temporary twice.
        RangeFetch ranges{source.archiveUrl, source.archiveSize, staging.path(), staging.fd()};
        ranges.maxMergedLength = kDeltaMaxRange;
        try {
            requests += co_await fetchRanges(
                session, ranges, wanted,
                [&](const ByteRange& range, int fd) {
                    for (const std::size_t a : range.entries)
                        runFetched(plan.actions[a], index, fd, range.start, staged, verified);
                },
                [&](std::int64_t size) {
                    if (const std::optional<DownloadProgress> report = schedule.add(size); report && onBytes)
                        onBytes(*report);
                },
                halt);
        } catch (const RangeRefusal& refused) {
            throw fallbackFor(refused);
        }
    };
    const std::vector<ByteRange> archiveRanges = plan.ranges;
    try {
        co_await fetchFromArchive(archiveRanges);
    } catch (...) {
        failure = std::current_exception();
        halt.request();
    }
    try {
        co_await std::move(patching);
    } catch (...) {
        if (!failure) failure = std::current_exception();
        halt.request();
    }
    if (!failure && !unpatched.empty()) {
        const std::vector<ByteRange> more = fetchInsteadOfPatch(plan, index, unpatched);
        std::int64_t moreBytes = 0;
        for (const ByteRange& range : more) moreBytes += range.length;
        schedule = ProgressSchedule(schedule.received() + moreBytes, schedule.received());
        try {
            co_await fetchFromArchive(more);
        } catch (...) {
            failure = std::current_exception();
            halt.request();
        }
    }
    if (counts) {
        counts->patched = patched;
        counts->rangeBytes = plan.rangeBytes;
    }
    try {
        co_await std::move(copying);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    cancellation.check();
    if (failure) std::rethrow_exception(failure);

    co_await runOnPool(
        [&] {
            staged.finish();
            staged.makeDurable(/*filesToo=*/false);  // every file was sealed as written
            requireTreeMatchesIndex(index, treeRoot(staged), prepared.bundleName, verified);
        },
        cancellation);
    log(QStringLiteral("[delta] 트리 확인: 파일 목록과 같음 (복제 %1개, 복사 %2개, 패치 %3개, 받음 %4개, 요청 %5개)")
            .arg(cloned.load())
            .arg(int(plan.count(FileAction::Kind::reuse)) - cloned.load())
            .arg(patched)
            .arg(plan.count(FileAction::Kind::fetch))
            .arg(requests));
    co_return staging.path() + QLatin1Char('/') + prepared.bundleName;
}

}  // namespace vantle
