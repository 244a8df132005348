// The install record file's bytes, as read at the start of every run.
#include <cstddef>
#include <cstdint>

#include "shared/failures.h"
#include "state/install_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto record =
            vantle::parseInstallRecord(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        if (record && record->path.isEmpty()) __builtin_trap();  // a record always has a path
    } catch (const vantle::Failure&) {
    }
    return 0;
}
