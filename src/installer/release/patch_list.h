// A release's binary patches: for files of its archive, how to make them from a file of an
// earlier release instead of fetching their bytes. The patches lie one after another in
// one object beside the archive ("<archive>.patches"), fetched by range like the archive's
// entries; this list ("<archive>.patchlist") says where, and is bound to the manifest by
// its SHA-256 (signed, in builds with keys: signatureV6).
//
// Text, UTF-8, each line ending in "\n", fields separated by one tab; the path escaped as
// in the file index (file_index.h):
//
//   vantle-patch-list 1<TAB><archive SHA-256><TAB><patches object length>
//   <path><TAB><base length><TAB><base SHA-256><TAB><offset><TAB><length><TAB><patch SHA-256>
//   ...
//
// path: a file of the release's index; the patch, applied to the base (any installed file
// with that content, wherever it lies), gives exactly that file's bytes, which must have
// the index's SHA-256. A zstd frame made with the base as its referenced prefix (long
// distance matching on); offset and length: where it lies in the patches object. One path
// may have several lines, one per base (earlier releases). Lines in the order of the
// patches object.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace vantle {

struct PatchEntry {
    QString path;
    std::int64_t baseSize = 0;
    QString baseSha256;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    QString sha256;  // of the patch's own bytes

    bool operator==(const PatchEntry&) const = default;
};

struct PatchList {
    QString archiveSha256;
    std::int64_t patchesSize = 0;
    std::vector<PatchEntry> entries;

    QByteArray toText() const;
    // Throws FormatFailure naming the line for anything but the text above, or a patch
    // that lies outside the patches object.
    static PatchList parse(const QByteArray& text);

    bool operator==(const PatchList&) const = default;
};

// The most a patch list may be, whatever a release says of its length.
inline constexpr qint64 kMaxPatchListBytes = 64 << 20;

// Files larger than this get no patch: applying one keeps the base mapped and a zstd window
// of the base's and the file's length; past 1 GiB that is more address space and time than
// fetching the file's bytes costs on any line worth patching for.
inline constexpr std::int64_t kLargestPatchedFile = std::int64_t(1) << 30;

}  // namespace vantle
