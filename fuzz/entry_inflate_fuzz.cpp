// An entry's stored bytes as a range brings them, inflated as the delta unpacks them:
// the first byte picks the method, the next four the size the entry claims.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "release/file_index.h"
#include "shared/failures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    vantle::FileIndexEntry entry;
    entry.method = data[0] & 1 ? 8 : 0;
    std::uint32_t claimed = 0;
    std::memcpy(&claimed, data + 1, 4);
    entry.size = claimed % (16u << 20);
    const QByteArray stored(reinterpret_cast<const char*>(data + 5), qsizetype(size - 5));
    entry.stored = stored.size();
    try {
        const QByteArray bytes = vantle::unpackEntry(entry, stored);
        if (bytes.size() != entry.size) __builtin_trap();  // exactly the claimed size, or a failure
    } catch (const vantle::Failure&) {
    }
    return 0;
}
