// A file index's text, as fetched beside an archive: what parses must read back as itself.
#include <cstddef>
#include <cstdint>

#include "release/file_index.h"
#include "shared/failures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const vantle::FileIndex index =
            vantle::FileIndex::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        if (vantle::FileIndex::parse(index.toText()) != index) __builtin_trap();
    } catch (const vantle::Failure&) {
    }
    return 0;
}
