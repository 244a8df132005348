#include "delta/patch_apply.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>
#include <zstd_errors.h>

#include <QByteArray>
#include <QFile>
#include <vector>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/sha256.h"

namespace vantle {
namespace {

constexpr std::size_t kChunk = 1 << 20;
// How much output between two trims of the mapped files' pages, and the patch's bytes given
// to zstd at a time (a block's header and a few sequences can make 128 KiB each).
constexpr std::size_t kTrimEvery = std::size_t(16) << 20;
constexpr std::size_t kSlice = 256;

// A mapping, unmapped with its owner; taken once, never copied.
class Mapped {
public:
    Mapped() = default;
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    ~Mapped() {
        if (at) ::munmap(const_cast<void*>(at), size);
    }
    void take(void* mapping, std::size_t length) {
        at = mapping;
        size = length;
    }
    const void* at = nullptr;
    std::size_t size = 0;
};

}  // namespace

PatchedFile applyPatch(const QByteArray& basePath, std::int64_t baseSize, int patchFd, std::int64_t patchAt,
                       std::int64_t length, int out, std::int64_t maxSize) {
    const int base = ::open(basePath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (base < 0) throw PatchUnusable(QStringLiteral("패치의 기준 파일을 열 수 없음"));
    struct stat status {};
    const bool plain = ::fstat(base, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == baseSize;
    Mapped mapped;
    if (plain && baseSize > 0) {
        void* at = ::mmap(nullptr, std::size_t(baseSize), PROT_READ, MAP_PRIVATE, base, 0);
        if (at != MAP_FAILED) mapped.take(at, std::size_t(baseSize));
    }
    ::close(base);
    if (!plain || (baseSize > 0 && !mapped.at)) throw PatchUnusable(QStringLiteral("패치의 기준 파일이 목록과 다름"));
    // Matches reach anywhere in the base, in no order: the kernel reads ahead less.
    if (mapped.at) ::madvise(const_cast<void*>(mapped.at), mapped.size, MADV_RANDOM);

    // The output is the staged file itself, mapped: zstd reads its history there instead of
    // keeping a window of its own, so neither file is ever held in the process's memory.
    if (::ftruncate(out, off_t(maxSize)) != 0) throw FileSystemFailure(QStringLiteral("cannot write"), QString());
    Mapped output;
    if (maxSize > 0) {
        void* at = ::mmap(nullptr, std::size_t(maxSize), PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
        if (at == MAP_FAILED) throw FileSystemFailure(QStringLiteral("cannot map"), QString());
        output.take(at, std::size_t(maxSize));
    }

    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (!context) throw std::bad_alloc();
    struct Freed {
        ZSTD_DCtx* context;
        ~Freed() { ZSTD_freeDCtx(context); }
    } freed{context};
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
    ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(context, mapped.at, mapped.size)))
        throw PatchUnusable(QStringLiteral("zstd 가 기준 파일을 받지 않음"));

    std::vector<char> input(kChunk);
    char* const start = static_cast<char*>(const_cast<void*>(output.at));
    ZSTD_outBuffer made{start, output.size, 0};
    Sha256 digest;
    std::size_t hashed = 0, trimmed = 0;
    // Pages of both files already used go from the process's memory now and then: they come
    // back from the page cache if a later match needs them, so memory stays bounded.
    const auto account = [&] {
        digest.update(start + hashed, made.pos - hashed);
        hashed = made.pos;
        if (made.pos - trimmed < kTrimEvery) return;
        if (mapped.at) ::madvise(const_cast<void*>(mapped.at), mapped.size, MADV_DONTNEED);
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        const std::size_t upTo = made.pos / page * page;
        if (upTo > 0) ::madvise(start, upTo, MADV_DONTNEED);
        trimmed = made.pos;
    };
    std::int64_t read = 0;
    std::size_t last = 1;
    while (read < length) {
        const ssize_t got = ::pread(patchFd, input.data(), std::size_t(std::min<std::int64_t>(kChunk, length - read)),
                                    off_t(patchAt + read));
        if (got <= 0) throw FileSystemFailure(QStringLiteral("cannot read the patch"), QString());
        read += got;
        // Fed a little at a time: a few bytes of a patch can make megabytes of output, and
        // the pages are trimmed between calls.
        for (std::size_t fed = 0; fed < std::size_t(got);) {
            const std::size_t slice = std::min<std::size_t>(kSlice, std::size_t(got) - fed);
            ZSTD_inBuffer in{input.data() + fed, slice, 0};
            fed += slice;
            while (in.pos < in.size) {
                if (last == 0) throw PatchUnusable(QStringLiteral("패치 뒤에 남는 바이트가 있음"));
                last = ZSTD_decompressStream(context, &made, &in);
                if (ZSTD_isError(last)) {
                    if (ZSTD_getErrorCode(last) == ZSTD_error_dstSize_tooSmall)
                        throw PatchUnusable(QStringLiteral("패치가 파일보다 길게 풂"));
                    throw PatchUnusable(QStringLiteral("패치를 풀 수 없음: ") +
                                        QString::fromLatin1(ZSTD_getErrorName(last)));
                }
                account();
                if (last != 0 && made.pos == made.size && in.pos < in.size)
                    throw PatchUnusable(QStringLiteral("패치가 파일보다 길게 풂"));
            }
        }
    }
    // Whatever the frame still holds once its input is in.
    while (last != 0) {
        ZSTD_inBuffer in{nullptr, 0, 0};
        const std::size_t before = made.pos;
        last = ZSTD_decompressStream(context, &made, &in);
        if (ZSTD_isError(last)) throw PatchUnusable(QStringLiteral("패치가 파일보다 길게 풂"));
        if (last != 0 && made.pos == before) throw PatchUnusable(QStringLiteral("패치가 중간에 끝남"));
        account();
    }
    // A frame shorter than the file: the rest of the mapping is zeros, the digest tells.
    if (std::int64_t(made.pos) != maxSize && ::ftruncate(out, off_t(made.pos)) != 0)
        throw FileSystemFailure(QStringLiteral("cannot write"), QString());
    return {digest.finishHex(), std::int64_t(made.pos)};
}

}  // namespace vantle
