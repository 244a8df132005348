// A file rebuilt from an installed base and a patch (release/patch_list.h): the base
// mapped read-only, the patch read from a file of the range it came in, the output made in
// the staged file itself (mapped, zstd's history read there) and hashed as it comes; the
// pages of both are dropped from the process every 16 MiB (they return from the page cache
// when a match needs them), so memory stays bounded whatever the file's length.
#pragma once

#include <QString>
#include <cstdint>
#include <stdexcept>

namespace vantle {

// A patch that cannot be used for its file; the file is fetched from the archive instead.
class PatchUnusable : public std::runtime_error {
public:
    explicit PatchUnusable(const QString& why) : std::runtime_error(why.toStdString()), why_(why) {}
    const QString& why() const { return why_; }

private:
    QString why_;
};

struct PatchedFile {
    QString sha256;
    std::int64_t size = 0;
};

// base: the installed file (opened without following a link, regular, baseSize bytes);
// the patch: length bytes of patchFd from patchAt. out: the staged file, empty, opened for
// reading and writing; it ends with the bytes made. Throws PatchUnusable when the base is not as listed, the frame does
// not decode or would make more than maxSize bytes; FileSystemFailure when out cannot be written.
PatchedFile applyPatch(const QByteArray& basePath, std::int64_t baseSize, int patchFd, std::int64_t patchAt,
                       std::int64_t length, int out, std::int64_t maxSize);

}  // namespace vantle
