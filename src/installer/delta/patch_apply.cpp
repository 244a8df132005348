#include "delta/patch_apply.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <QByteArray>
#include <QFile>
#include <vector>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/sha256.h"

namespace vantle {
namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Mapped {
    const void* at = nullptr;
    std::size_t size = 0;
    ~Mapped() {
        if (at && size > 0) ::munmap(const_cast<void*>(at), size);
    }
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
        if (at != MAP_FAILED) mapped = {at, std::size_t(baseSize)};
    }
    ::close(base);
    if (!plain || (baseSize > 0 && !mapped.at)) throw PatchUnusable(QStringLiteral("패치의 기준 파일이 목록과 다름"));
    // Matches reach anywhere in the base, in no order: the kernel reads ahead less.
    if (mapped.at) ::madvise(const_cast<void*>(mapped.at), mapped.size, MADV_RANDOM);

    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (!context) throw std::bad_alloc();
    struct Freed {
        ZSTD_DCtx* context;
        ~Freed() { ZSTD_freeDCtx(context); }
    } freed{context};
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(context, mapped.at, mapped.size)))
        throw PatchUnusable(QStringLiteral("zstd 가 기준 파일을 받지 않음"));

    std::vector<char> input(kChunk), output(kChunk);
    Sha256 digest;
    std::int64_t written = 0, read = 0;
    std::size_t last = 1;
    while (read < length) {
        const ssize_t got = ::pread(patchFd, input.data(), std::size_t(std::min<std::int64_t>(kChunk, length - read)),
                                    off_t(patchAt + read));
        if (got <= 0) throw FileSystemFailure(QStringLiteral("cannot read the patch"), QString());
        read += got;
        ZSTD_inBuffer in{input.data(), std::size_t(got), 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer chunk{output.data(), output.size(), 0};
            last = ZSTD_decompressStream(context, &chunk, &in);
            if (ZSTD_isError(last))
                throw PatchUnusable(QStringLiteral("패치를 풀 수 없음: ") +
                                    QString::fromLatin1(ZSTD_getErrorName(last)));
            written += std::int64_t(chunk.pos);
            if (written > maxSize) throw PatchUnusable(QStringLiteral("패치가 파일보다 길게 풂"));
            digest.update(output.data(), chunk.pos);
            if (!writeAll(out, output.data(), qsizetype(chunk.pos)))
                throw FileSystemFailure(QStringLiteral("cannot write"), QString());
            if (last == 0 && in.pos < in.size) throw PatchUnusable(QStringLiteral("패치 뒤에 남는 바이트가 있음"));
        }
    }
    // Whatever the frame still holds once its input is in.
    while (last != 0) {
        ZSTD_inBuffer in{nullptr, 0, 0};
        ZSTD_outBuffer chunk{output.data(), output.size(), 0};
        last = ZSTD_decompressStream(context, &chunk, &in);
        if (ZSTD_isError(last) || chunk.pos == 0) throw PatchUnusable(QStringLiteral("패치가 중간에 끝남"));
        written += std::int64_t(chunk.pos);
        if (written > maxSize) throw PatchUnusable(QStringLiteral("패치가 파일보다 길게 풂"));
        digest.update(output.data(), chunk.pos);
        if (!writeAll(out, output.data(), qsizetype(chunk.pos)))
            throw FileSystemFailure(QStringLiteral("cannot write"), QString());
    }
    return {digest.finishHex(), written};
}

}  // namespace vantle
