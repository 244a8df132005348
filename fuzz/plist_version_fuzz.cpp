// An installed bundle's Info.plist bytes, probed for its version.
#include <cstddef>
#include <cstdint>

#include "release/bundle.h"

// Feeds arbitrary bytes to the plist reader and traps when the version it gives is empty or still
// holds a tag's '<'; finding none is fine.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Nothing is caught here, so an exception out of the reader ends the run as a crash.
    const auto version = vantle::plistStringFromBytes(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)),
                                                      QStringLiteral("CFBundleShortVersionString"));
    if (version && (version->isEmpty() || version->contains(QLatin1Char('<')))) __builtin_trap();
    return 0;
}
