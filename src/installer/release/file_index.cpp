/*
 * Turns a zip into an index of its entries, writes and reads that index as text, and unpacks
 * single entries with its help. Building runs readDirectory over the central directory for each
 * entry's place, sizes and kind, then unpackInto over the data of files and links for digests and
 * link targets. Unpacking one entry goes through the same unpackInto, so the size checks are the
 * same for both. Offsets come in two sorts: readAt counts from the start of the file, storedAt
 * from the start of an entry's data.
 */
#include "release/file_index.h"

#include <sys/stat.h>
#include <zlib.h>

#include <QFile>
#include <QList>
#include <algorithm>
#include <functional>
#include <memory>

#include "shared/failures.h"
#include "shared/sha256.h"

namespace vantle {
namespace {

constexpr quint32 kEndOfDirectory = 0x06054b50;
constexpr quint32 kZip64EndLocator = 0x07064b50;
constexpr quint32 kZip64End = 0x06064b50;
constexpr quint32 kDirectoryHeader = 0x02014b50;
constexpr quint32 kLocalHeader = 0x04034b50;
constexpr qint64 kChunk = 1 << 20;

// Adds the bytes from the last to the first, so the result is the same on any host: 50 4b 05 06
// gives 0x06054b50. Without the quint8 cast a byte such as 0xff could extend its sign over the
// higher bits.
quint64 little(const char* at, int bytes) {
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | quint8(at[i]);
    return value;
}

}  // namespace

// Going byte by byte cannot split a character, as the bytes of a multi-byte one are all 0x80 or
// above. Escaping "%" itself keeps the text reversible: a name holding the characters %09 is
// written %2509 and does not come back as a tab.
QByteArray escapedIndexField(const QString& text) {
    QByteArray out;
    for (const char c : text.toUtf8()) {
        switch (c) {
            case '\t':
                out += "%09";
                break;
            case '\n':
                out += "%0A";
                break;
            case '\r':
                out += "%0D";
                break;
            case '%':
                out += "%25";
                break;
            default:
                out += c;
        }
    }
    return out;
}

QString unescapedIndexField(const QByteArray& text) { return QString::fromUtf8(QByteArray::fromPercentEncoding(text)); }

bool isDigestField(const QByteArray& field) {
    if (field.size() != 64) return false;
    for (const char c : field)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// toLongLong reports text that is no number, digits outside the base and overflow through ok, so 8
// in base 8 is refused. It accepts a sign, hence the separate tests: +5 and -0 would pass the test
// of the value alone.
std::optional<qint64> countField(const QByteArray& field, int base) {
    bool ok = false;
    const qint64 value = field.toLongLong(&ok, base);
    if (!ok || value < 0 || field.startsWith('+') || field.startsWith('-')) return std::nullopt;
    return value;
}

namespace {

// Reads exactly n bytes at offset, or throws.
QByteArray readAt(QFile& file, qint64 offset, qint64 n) {
    // Offsets and lengths are tested before the read takes memory for them. A 64-bit one above the
    // signed range has become negative in its cast and is refused too.
    if (offset < 0 || n < 0 || offset + n > file.size() || !file.seek(offset))
        throw ArchiveFailure(QStringLiteral("zip 구조가 파일 밖을 가리킴"), file.fileName());
    QByteArray bytes = file.read(n);
    if (bytes.size() != n) throw ArchiveFailure(QStringLiteral("zip 을 읽을 수 없음"), file.fileName());
    return bytes;
}

// Feeds the entry's unpacked bytes to sink, in chunks; gives their CRC-32.
quint32 unpackInto(const FileIndexEntry& entry, const std::function<QByteArray(qint64 at, qint64 n)>& storedAt,
                   const std::function<void(const char*, qint64)>& sink, const QString& archive) {
    // entry.method must be 0 or 8, as readDirectory and FileIndex::parse require: everything but 0
    // is inflated below.
    uLong crc = crc32(0, nullptr, 0);
    qint64 produced = 0;
    const auto take = [&](const char* data, qint64 n) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), uInt(n));
        produced += n;
        // Tested before sink is called, so sink gets no more than entry.size bytes, however far a
        // small deflated entry expands.
        if (produced > entry.size)
            throw ArchiveFailure(QStringLiteral("항목이 적힌 크기보다 큼: %1").arg(entry.path), archive);
        sink(data, n);
    };
    if (entry.method == 0) {
        if (entry.stored != entry.size)
            throw ArchiveFailure(QStringLiteral("항목이 적힌 크기와 다름: %1").arg(entry.path), archive);
        for (qint64 at = 0; at < entry.stored; at += kChunk) {
            const QByteArray bytes = storedAt(at, std::min(kChunk, entry.stored - at));
            take(bytes.constData(), bytes.size());
        }
    } else {
        z_stream stream{};
        // The negative window size selects raw deflate, as zip entries carry no zlib header or
        // trailer.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
        const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, &inflateEnd);
        QByteArray out(kChunk, Qt::Uninitialized);
        int result = Z_OK;
        for (qint64 at = 0; at < entry.stored && result != Z_STREAM_END; at += kChunk) {
            QByteArray in = storedAt(at, std::min(kChunk, entry.stored - at));
            stream.next_in = reinterpret_cast<Bytef*>(in.data());
            stream.avail_in = uInt(in.size());
            // A full output buffer may mean that more output waits, so inflate is called again on
            // the same input. If exactly 1 MiB came out and the input is used up, that extra call
            // makes no progress and gives Z_BUF_ERROR; it adds 0 bytes and ends the loop.
            do {
                stream.next_out = reinterpret_cast<Bytef*>(out.data());
                stream.avail_out = uInt(out.size());
                result = inflate(&stream, Z_NO_FLUSH);
                if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                    throw ArchiveFailure(QStringLiteral("항목을 풀 수 없음: %1").arg(entry.path), archive);
                take(out.constData(), out.size() - qint64(stream.avail_out));
            } while (stream.avail_out == 0 && result != Z_STREAM_END);
        }
        // Running out of input is no error to inflate, so the end of the stream is required here.
        // A deflated entry with stored 0 skips the loop and fails as well, since result is still
        // Z_OK.
        if (result != Z_STREAM_END)
            throw ArchiveFailure(QStringLiteral("항목이 중간에 끝남: %1").arg(entry.path), archive);
    }
    if (produced != entry.size)
        throw ArchiveFailure(QStringLiteral("항목이 적힌 크기와 다름: %1").arg(entry.path), archive);
    return quint32(crc);
}

// Pairs an index entry with the CRC-32 from the central directory, which the index does not hold;
// buildFileIndex compares it and then drops it.
struct DirectoryEntry {
    FileIndexEntry entry;
    quint32 crc = 0;
};

std::vector<DirectoryEntry> readDirectory(QFile& file) {
    const QString archive = file.fileName();
    const qint64 size = file.size();
    // The end record has 22 fixed bytes and a comment of at most 65535, so it starts within the
    // last 65557 bytes: in a file of 100000 bytes the search covers offsets from 34443 on.
    const qint64 tailStart = std::max<qint64>(0, size - (0xFFFF + 22));
    const QByteArray tail = readAt(file, tailStart, size - tailStart);
    qint64 end = -1;
    for (qint64 i = tail.size() - 22; i >= 0; --i)
        if (little(tail.constData() + i, 4) == kEndOfDirectory) {
            end = i;
            break;
        }
    if (end < 0) throw ArchiveFailure(QStringLiteral("zip 의 중앙 디렉터리를 찾을 수 없음"), archive);
    const char* eocd = tail.constData() + end;
    if (little(eocd + 4, 2) != 0 || little(eocd + 6, 2) != 0)
        throw ArchiveFailure(QStringLiteral("여러 디스크로 나뉜 zip 은 지원하지 않음"), archive);
    quint64 count = little(eocd + 10, 2);
    quint64 directorySize = little(eocd + 12, 4);
    quint64 directoryOffset = little(eocd + 16, 4);
    // A field filled with ones says that the true value is in the zip64 end record. One such field
    // is enough to take all three values from there.
    if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        const qint64 locator = tailStart + end - 20;
        const QByteArray l = readAt(file, locator, 20);
        if (little(l.constData(), 4) != kZip64EndLocator)
            throw ArchiveFailure(QStringLiteral("zip64 끝 레코드를 찾을 수 없음"), archive);
        const QByteArray r = readAt(file, qint64(little(l.constData() + 8, 8)), 56);
        if (little(r.constData(), 4) != kZip64End)
            throw ArchiveFailure(QStringLiteral("zip64 끝 레코드가 손상됨"), archive);
        count = little(r.constData() + 32, 8);
        directorySize = little(r.constData() + 40, 8);
        directoryOffset = little(r.constData() + 48, 8);
    }
    const QByteArray directory = readAt(file, qint64(directoryOffset), qint64(directorySize));
    std::vector<DirectoryEntry> entries;
    qint64 at = 0;
    for (quint64 n = 0; n < count; ++n) {
        if (at + 46 > directory.size() || little(directory.constData() + at, 4) != kDirectoryHeader)
            throw ArchiveFailure(QStringLiteral("zip 의 중앙 디렉터리가 손상됨"), archive);
        const char* h = directory.constData() + at;
        const int nameLength = int(little(h + 28, 2)), extraLength = int(little(h + 30, 2)),
                  commentLength = int(little(h + 32, 2));
        if (at + 46 + nameLength + extraLength + commentLength > directory.size())
            throw ArchiveFailure(QStringLiteral("zip 의 중앙 디렉터리가 손상됨"), archive);
        if (little(h + 8, 2) & 1) throw ArchiveFailure(QStringLiteral("암호화된 zip 항목은 지원하지 않음"), archive);
        DirectoryEntry found;
        FileIndexEntry& entry = found.entry;
        entry.method = int(little(h + 10, 2));
        found.crc = quint32(little(h + 16, 4));
        quint64 stored = little(h + 20, 4), size = little(h + 24, 4), local = little(h + 42, 4);
        QString name = QString::fromUtf8(h + 46, nameLength);
        // Zip64 sizes and offset, each present only where its 32-bit field is full.
        const char* extraEnd = h + 46 + nameLength + extraLength;
        for (const char* x = h + 46 + nameLength; x + 4 <= extraEnd;) {
            const int id = int(little(x, 2)), length = int(little(x + 2, 2));
            const char* field = x + 4;
            const char* fieldEnd = std::min(field + length, extraEnd);
            // Reads 8 bytes only for a full 32-bit value and moves field on only then, so the
            // order of the three calls below matters. With size and local full but stored not,
            // size takes bytes 0 to 7 and local bytes 8 to 15.
            const auto next64 = [&](quint64& value) {
                if (value != 0xFFFFFFFF) return;
                if (field + 8 > fieldEnd)
                    throw ArchiveFailure(QStringLiteral("zip64 필드가 손상됨: %1").arg(name), archive);
                value = little(field, 8);
                field += 8;
            };
            if (id == 1) {
                next64(size);
                next64(stored);
                next64(local);
            }
            x += 4 + length;
        }
        const quint64 host = little(h + 4, 2) >> 8;
        const quint32 external = quint32(little(h + 38, 4));
        const bool unixMode = host == 3 || host == 19;
        // The upper half of the external attributes is the Unix mode: 0x81ED0000 gives 0100755, a
        // regular file with permissions 0755.
        const quint32 mode = unixMode ? external >> 16 : 0;
        const bool folder = name.endsWith(QLatin1Char('/')) || (unixMode && S_ISDIR(mode));
        entry.kind = folder                      ? FileIndexEntry::Kind::folder
                     : unixMode && S_ISLNK(mode) ? FileIndexEntry::Kind::link
                                                 : FileIndexEntry::Kind::file;
        entry.mode = unixMode ? (mode & 07777) : (folder ? 0755 : 0644);
        while (name.endsWith(QLatin1Char('/'))) name.chop(1);
        entry.path = name;
        entry.size = qint64(size);
        entry.stored = qint64(stored);
        const QByteArray localHeader = readAt(file, qint64(local), 30);
        if (little(localHeader.constData(), 4) != kLocalHeader)
            throw ArchiveFailure(QStringLiteral("zip 항목의 헤더가 손상됨: %1").arg(name), archive);
        // The lengths come from the local header because its extra field may differ in length from
        // the directory's. A header at 1000 with a 9-byte name and 28 extra bytes puts the data at
        // 1067.
        entry.offset = qint64(local) + 30 + qint64(little(localHeader.constData() + 26, 2)) +
                       qint64(little(localHeader.constData() + 28, 2));
        if (entry.offset + entry.stored > file.size())
            throw ArchiveFailure(QStringLiteral("zip 항목이 파일 밖에 있음: %1").arg(name), archive);
        if (entry.method != 0 && entry.method != 8)
            throw ArchiveFailure(QStringLiteral("지원하지 않는 압축 방식 %1: %2").arg(entry.method).arg(name), archive);
        entries.push_back(std::move(found));
        at += 46 + nameLength + extraLength + commentLength;
    }
    return entries;
}

}  // namespace

// The mode is written in octal, as parse reads it: 0755 becomes 755. parse takes the fields by
// position, so their order here must match it.
QByteArray FileIndex::toText() const {
    QByteArray text =
        "vantle-file-index 1\t" + archiveSha256.toLatin1() + '\t' + QByteArray::number(archiveSize) + '\n';
    for (const FileIndexEntry& entry : entries) {
        const char kind = entry.kind == FileIndexEntry::Kind::folder ? 'd'
                          : entry.kind == FileIndexEntry::Kind::link ? 'l'
                                                                     : 'f';
        text += kind;
        text += '\t' + QByteArray::number(entry.mode, 8) + '\t' + QByteArray::number(entry.size) + '\t' +
                (entry.sha256.isEmpty() ? QByteArray("-") : entry.sha256.toLatin1()) + '\t' +
                QByteArray::number(entry.method) + '\t' + QByteArray::number(entry.offset) + '\t' +
                QByteArray::number(entry.stored) + '\t' + escapedIndexField(entry.path) + '\t' +
                escapedIndexField(entry.linkTarget) + '\n';
    }
    return text;
}

FileIndex FileIndex::parse(const QByteArray& text) {
    // A text cut off within a line lacks the final line feed and is refused. chopped then removes
    // that line feed, so split gives no empty last line.
    if (!text.endsWith('\n')) throw FormatFailure(QStringLiteral("파일 목록이 줄바꿈으로 끝나지 않음"));
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    const auto bad = [](qsizetype line) {
        return FormatFailure(QStringLiteral("파일 목록 %1번째 줄의 형식이 맞지 않음").arg(line + 1));
    };
    const auto number = [&](const QByteArray& field, qsizetype line, int base = 10) {
        const std::optional<qint64> value = countField(field, base);
        if (!value) throw bad(line);
        return *value;
    };
    const auto isDigest = isDigestField;
    const QList<QByteArray> head = lines.first().split('\t');
    if (head.size() != 3 || head[0] != "vantle-file-index 1" || !isDigest(head[1])) throw bad(0);
    FileIndex index;
    index.archiveSha256 = QString::fromLatin1(head[1]);
    index.archiveSize = number(head[2], 0);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].split('\t');
        if (f.size() != 9 || f[0].size() != 1 || !QByteArrayView("dfl").contains(f[0][0])) throw bad(i);
        FileIndexEntry entry;
        entry.kind = f[0] == "d"   ? FileIndexEntry::Kind::folder
                     : f[0] == "l" ? FileIndexEntry::Kind::link
                                   : FileIndexEntry::Kind::file;
        entry.mode = std::uint32_t(number(f[1], i, 8));
        entry.size = number(f[2], i);
        const bool folder = entry.kind == FileIndexEntry::Kind::folder;
        if (folder ? f[3] != "-" : !isDigest(f[3])) throw bad(i);
        if (!folder) entry.sha256 = QString::fromLatin1(f[3]);
        entry.method = int(number(f[4], i));
        entry.offset = number(f[5], i);
        entry.stored = number(f[6], i);
        entry.path = unescapedIndexField(f[7]);
        entry.linkTarget = unescapedIndexField(f[8]);
        // For the last test, a link without a target makes both sides true and a file or folder
        // with one makes both false; either is refused.
        if (entry.mode > 07777 || (entry.method != 0 && entry.method != 8) || entry.path.isEmpty() ||
            (entry.kind == FileIndexEntry::Kind::link) == entry.linkTarget.isEmpty())
            throw bad(i);
        index.entries.push_back(std::move(entry));
    }
    return index;
}

FileIndex buildFileIndex(const QString& archivePath) {
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        throw ArchiveFailure(QStringLiteral("zip 을 열 수 없음: %1").arg(file.errorString()), archivePath);
    FileIndex index;
    index.archiveSize = file.size();
    Sha256 whole;
    // Hashing moves the file position to the end; readAt seeks before each read, so the later
    // steps do not depend on it.
    for (QByteArray chunk; !(chunk = file.read(kChunk)).isEmpty();)
        whole.update(chunk.constData(), size_t(chunk.size()));
    index.archiveSha256 = whole.finishHex();
    for (DirectoryEntry& found : readDirectory(file)) {
        FileIndexEntry& entry = found.entry;
        if (entry.kind != FileIndexEntry::Kind::folder) {
            Sha256 digest;
            QByteArray target;
            const bool link = entry.kind == FileIndexEntry::Kind::link;
            // storedAt's offsets count from the entry's data, so entry.offset is added to reach
            // the place in the archive.
            const quint32 crc = unpackInto(
                entry, [&](qint64 at, qint64 n) { return readAt(file, entry.offset + at, n); },
                [&](const char* data, qint64 n) {
                    digest.update(data, size_t(n));
                    if (link) target.append(data, n);
                },
                archivePath);
            if (crc != found.crc)
                throw ArchiveFailure(QStringLiteral("항목의 CRC-32 가 맞지 않음: %1").arg(entry.path), archivePath);
            entry.sha256 = digest.finishHex();
            // Decoded only after the last chunk, as a chunk boundary may fall inside a UTF-8
            // character.
            if (link) entry.linkTarget = QString::fromUtf8(target);
        }
        index.entries.push_back(std::move(entry));
    }
    return index;
}

// The CRC-32 from unpackInto is dropped, as the entry has none to compare it with; matching the
// result against entry.sha256 is left to the caller.
QByteArray unpackEntry(const FileIndexEntry& entry, const QByteArray& storedBytes) {
    // The exact size is required first, because mid returns fewer bytes without an error when the
    // buffer is too short.
    if (storedBytes.size() != entry.stored)
        throw ArchiveFailure(QStringLiteral("항목의 받은 크기가 다름: %1").arg(entry.path), entry.path);
    QByteArray out;
    out.reserve(entry.size);
    unpackInto(
        entry, [&](qint64 at, qint64 n) { return storedBytes.mid(at, n); },
        [&](const char* data, qint64 n) { out.append(data, n); }, entry.path);
    return out;
}

void unpackEntry(const FileIndexEntry& entry, const std::function<QByteArray(qint64 at, qint64 n)>& storedAt,
                 const std::function<void(const char*, qint64)>& sink) {
    // Chunks are handed on before the entry's end and final size are checked, so when this throws,
    // sink may already have received part of the entry.
    unpackInto(entry, storedAt, sink, entry.path);
}

}  // namespace vantle
