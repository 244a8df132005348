// A release timestamp as the bucket serves it: anything taken writes back as the same text.
#include <cstddef>
#include <cstdint>

#include "release/release_timestamp.h"
#include "shared/failures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const vantle::ReleaseTimestamp stamp = vantle::parseTimestamp(text);
        if (vantle::timestampText(stamp) != text) __builtin_trap();
    } catch (const vantle::FormatFailure&) {
    }
    return 0;
}
