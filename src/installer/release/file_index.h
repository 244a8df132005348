// A release archive's file index: for every entry of the zip, what it unpacks to and
// where its bytes lie in the archive, so an update can fetch and check only the entries
// that changed, by range, from the archive everyone else downloads.
//
// Text, UTF-8, each line ending in "\n", fields separated by one tab. In a path or a link
// target a tab, a line feed, a carriage return and "%" are written %09, %0A, %0D, %25.
//
//   vantle-file-index 1<TAB><archive SHA-256><TAB><archive length>
//   <kind><TAB><mode><TAB><size><TAB><sha256><TAB><method><TAB><offset><TAB><stored><TAB><path><TAB><link>
//   ...
//
// kind: "d" folder, "f" file, "l" link. mode: the entry's permission bits as stored, in
// octal (the installer drops unsafe bits as extraction does). size: the unpacked length
// (a folder's 0, a link's the length of its target). sha256: of the unpacked bytes, 64
// lower-case hex digits (a link's: of its target text; a folder's: "-"). method: the zip
// compression method (0 stored, 8 deflated). offset, stored: where the entry's data
// starts in the archive and its length there. path: as in the archive, a folder without
// its trailing "/". link: a link's target, else empty. Lines follow the archive's
// central directory. The first line binds the index to one archive.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vantle {

struct FileIndexEntry {
    enum class Kind { folder, file, link };
    Kind kind = Kind::file;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    QString sha256;  // empty for a folder
    int method = 0;
    std::int64_t offset = 0;
    std::int64_t stored = 0;
    QString path;
    QString linkTarget;

    bool operator==(const FileIndexEntry&) const = default;
};

struct FileIndex {
    QString archiveSha256;
    std::int64_t archiveSize = 0;
    std::vector<FileIndexEntry> entries;

    // The text above; parse(toText()) gives the same index.
    QByteArray toText() const;
    // Throws FormatFailure naming the line for anything but the text above.
    static FileIndex parse(const QByteArray& text);

    bool operator==(const FileIndex&) const = default;
};

// A path or link target as the index writes it (tab, line feed, carriage return and "%"
// percent-escaped), and back.
QByteArray escapedIndexField(const QString& text);
QString unescapedIndexField(const QByteArray& text);
// Whether a field is a SHA-256 as the index writes it (64 lower-case hex digits), and a
// count's value (plain decimal digits, in base 8 for a mode); absent for anything else.
bool isDigestField(const QByteArray& field);
std::optional<qint64> countField(const QByteArray& field, int base = 10);

// Reads the archive's central directory and every entry's local header, and inflates
// each entry to hash it (its CRC-32 checked too). Throws ArchiveFailure for a file that
// is not such a zip: damaged, encrypted, spanning disks, a method other than stored or
// deflated, an entry whose data lies outside the file or does not match its CRC-32.
FileIndex buildFileIndex(const QString& archivePath);

// An entry's unpacked bytes from its stored bytes (exactly `stored` of them); throws
// ArchiveFailure when they do not inflate to `size` bytes.
QByteArray unpackEntry(const FileIndexEntry& entry, const QByteArray& storedBytes);
// The same, streamed: storedAt(at, n) gives the n stored bytes from `at` on (counted from
// the entry's data), sink takes the unpacked bytes in order, so no entry is held whole.
void unpackEntry(const FileIndexEntry& entry, const std::function<QByteArray(qint64 at, qint64 n)>& storedAt,
                 const std::function<void(const char*, qint64)>& sink);

}  // namespace vantle
