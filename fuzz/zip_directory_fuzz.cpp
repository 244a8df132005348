// An archive's bytes read as the publisher and --verify index it: the zip's central
// directory (Zip64 too), every local header, and every entry inflated and checked.
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "release/file_index.h"
#include "shared/failures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString path = QStringLiteral("/tmp/zip_directory_fuzz-%1.zip").arg(::getpid());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    try {
        const vantle::FileIndex index = vantle::buildFileIndex(path);
        for (const vantle::FileIndexEntry& entry : index.entries)
            if (entry.offset < 0 || entry.stored < 0 || entry.offset + entry.stored > std::int64_t(size))
                __builtin_trap();  // a range that would ask for bytes the archive does not have
    } catch (const vantle::Failure&) {
    }
    return 0;
}
