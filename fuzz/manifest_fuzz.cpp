// Bytes → strict UTF-8 → JSON → AppManifest::fromJson, as a fetched manifest body.
#include <cstddef>
#include <cstdint>

#include "release/manifest.h"
#include "shared/failures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const vantle::AppManifest manifest =
            vantle::parseManifest(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        (void)manifest.assetFor(QStringLiteral("macos"));
    } catch (const vantle::Failure&) {
    }
    return 0;
}
