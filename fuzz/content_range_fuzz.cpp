// A Content-Range value as a server sends it: what is taken must be a range that fits.
#include <cstddef>
#include <cstdint>

#include "transfer/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray value(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto range = vantle::ContentRange::parse(value)) {
        if (range->start < 0 || range->end < range->start) __builtin_trap();
        if (range->total && range->end >= *range->total) __builtin_trap();
    }
    if (const auto length = vantle::ContentRange::unsatisfiedLength(value); length && *length < 0) __builtin_trap();
    return 0;
}
