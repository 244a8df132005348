// The file index of a release archive: built from real zips as the publisher makes them,
// checked against what the installer's own extraction unpacks.
#include "release/file_index.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>

#include "shared/cancellation.h"
#include "shared/failures.h"
#include "stage/archive.h"
#include "support/async.h"
#include "support/scratch.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// Passed to extractZip as its cancellation; nothing in these tests ever cancels it.
const Cancellation never;

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A bundle with what real ones hold: compressible and incompressible files, an empty
// one, an executable, folders, a framework's relative links, awkward names.
QString sampleBundle(const ScratchDir& dir) {
    const QString app = dir.file(QStringLiteral("src/Corvane.app"));
    makeBundle(app, QStringLiteral("1.0"));
    writeFile(app + QStringLiteral("/Contents/Resources/text.txt"), QByteArray(200'000, 'a'));
    QByteArray noise(300'000, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run. The product wraps at 32 bits, and the top
    // byte is taken because the low bits of such a generator repeat quickly. The first step gives
    // 5 * 1664525 + 1013904223 = 1022226848, whose top byte is 60.
    quint32 x = 5;
    for (char& c : noise) c = char((x = x * 1664525u + 1013904223u) >> 24);
    writeFile(app + QStringLiteral("/Contents/Resources/noise.bin"), noise);
    writeFile(app + QStringLiteral("/Contents/Resources/empty"), {});
    // The index text separates its fields with tabs, so the tab here must survive toText and
    // parse, and the literal %25 must come back as it was written.
    writeFile(app + QStringLiteral("/Contents/Resources/이름 with\ttab%25.txt"), "odd");
    // No file lies below this folder, so no other path implies it; it reaches the index only
    // through an entry of its own.
    QDir().mkpath(app + QStringLiteral("/Contents/Resources/nothing"));
    const QString kit = app + QStringLiteral("/Contents/Frameworks/Kit.framework");
    writeFile(kit + QStringLiteral("/Versions/A/Kit"), "kit");
    QFile::link(QStringLiteral("A"), kit + QStringLiteral("/Versions/Current"));
    // This link leads through the one above: Kit to Versions/Current/Kit, and from there to
    // Versions/A/Kit.
    QFile::link(QStringLiteral("Versions/Current/Kit"), kit + QStringLiteral("/Kit"));
    return app;
}

class FileIndexBuild : public ::testing::TestWithParam<const char*> {};

// Every entry's range, inflated, is the file the installer unpacks; links, kinds and
// executable bits agree; the text reads back as the same index.
TEST_P(FileIndexBuild, DescribesWhatExtractionUnpacks) {
    ScratchDir dir;
    sampleBundle(dir);
    const QString zip = dir.file(QStringLiteral("release.zip"));
    QStringList arguments;
    // The streaming operator appends in place, so the options stand ahead of the bundle's name
    // that the next line adds.
    if (*GetParam()) arguments << QStringLiteral("--options") << QString::fromLatin1(GetParam());
    makeZip(zip, dir.file(QStringLiteral("src")), arguments << QStringLiteral("Corvane.app"));
    const FileIndex index = buildFileIndex(zip);
    // The whole archive is kept in memory so that each file entry's range can be cut out of it
    // below.
    const QByteArray archive = readFile(zip);
    EXPECT_EQ(index.archiveSha256, sha256Hex(archive));
    EXPECT_EQ(index.archiveSize, archive.size());
    runTask(extractZip(zip, dir.file(QStringLiteral("out")), never));

    QStringList indexed;
    for (const FileIndexEntry& entry : index.entries) {
        indexed << entry.path;
        const QString unpacked = dir.file(QStringLiteral("out/") + entry.path);
        const QFileInfo info(unpacked);
        switch (entry.kind) {
            case FileIndexEntry::Kind::folder:
                // isDir() follows links, so Versions/Current would pass as a folder without the
                // second test.
                EXPECT_TRUE(info.isDir() && !info.isSymLink()) << entry.path.toStdString();
                break;
            case FileIndexEntry::Kind::link:
                EXPECT_TRUE(info.isSymLink()) << entry.path.toStdString();
                // read_symlink gives the target as stored, such as "A"; QFileInfo would turn it
                // into an absolute path and hide a changed relative link.
                EXPECT_EQ(entry.linkTarget.toStdString(),
                          std::filesystem::read_symlink(QFile::encodeName(unpacked).toStdString()).string());
                // A link's digest covers the UTF-8 bytes of its target, not the contents of the
                // file it leads to.
                EXPECT_EQ(entry.sha256, sha256Hex(entry.linkTarget.toUtf8()));
                break;
            case FileIndexEntry::Kind::file: {
                const QByteArray bytes = readFile(unpacked);
                EXPECT_EQ(entry.size, bytes.size()) << entry.path.toStdString();
                EXPECT_EQ(entry.sha256, sha256Hex(bytes)) << entry.path.toStdString();
                // The offset points at the entry's data, past its local header, and stored is the
                // length inside the archive. For a deflated entry that differs from size, so
                // cutting by size would take the wrong range.
                EXPECT_EQ(unpackEntry(entry, archive.mid(entry.offset, entry.stored)), bytes)
                    << entry.path.toStdString();
                EXPECT_EQ(bool(entry.mode & 0100), info.isExecutable()) << entry.path.toStdString();
                break;
            }
        }
    }
    // The loop above starts from the index and can't notice a file the index leaves out. Comparing
    // the sorted path lists catches that, and an entry listed twice as well.
    QStringList onDisk;
    const QDir out(dir.file(QStringLiteral("out")));
    for (const auto& [path, content] : treeSnapshot(out.path()).asKeyValueRange()) onDisk << out.relativeFilePath(path);
    indexed.sort();
    onDisk.sort();
    EXPECT_EQ(indexed, onDisk) << "every entry, nothing more";
    EXPECT_EQ(FileIndex::parse(index.toText()), index);
}

// The names go by position. A third value would also be called "Stored", and GoogleTest refuses
// duplicate names, so extend the lambda along with the list.
INSTANTIATE_TEST_SUITE_P(Zips, FileIndexBuild, ::testing::Values("", "zip:compression=store"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Deflated" : "Stored"); });

// Writes the lowest byte first, as zip fields need: le(0x04034b50, 4) gives 50 4b 03 04. At most 8
// bytes may be asked for, since a shift by 64 is undefined.
QByteArray le(quint64 value, int bytes) {
    QByteArray out;
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xFF);
    return out;
}

// Sizes and offsets past 4 GiB live in Zip64 fields; a tiny archive written that way
// (every 32-bit field full) stands in for a large one.
TEST(FileIndex, ReadsZip64Fields) {
    ScratchDir dir;
    const QByteArray name = "A.app/x", data = "hello";
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
    // The fixed part takes 30 bytes, the name 9, the extra field 20 (a 4-byte head and two 8-byte
    // sizes) and the data 5, so this block is 64 bytes long.
    const QByteArray local = le(0x04034b50, 4) + le(45, 2) + le(0x0800, 2) + le(0, 2) + le(0, 4) + le(crc, 4) +
                             le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(name.size(), 2) + le(20, 2) + name + le(1, 2) +
                             le(16, 2) + le(data.size(), 8) + le(data.size(), 8) + data;
    // Here the extra field is 28 bytes, because the local header's offset, 0, follows the two
    // sizes. The mode sits in the upper half of the attributes; without the cast, 0100755 << 16
    // would be 2179792896 and overflow an int.
    const QByteArray central = le(0x02014b50, 4) + le(3 << 8 | 45, 2) + le(45, 2) + le(0x0800, 2) + le(0, 2) +
                               le(0, 4) + le(crc, 4) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(name.size(), 2) +
                               le(28, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(quint64(0100755) << 16, 4) +
                               le(0xFFFFFFFF, 4) + name + le(1, 2) + le(24, 2) + le(data.size(), 8) +
                               le(data.size(), 8) + le(0, 8);
    // The record counts its own length without its first 12 bytes: 56 - 12 = 44. The directory it
    // points to starts at 64, right after the local block.
    const QByteArray end64 = le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(1, 8) +
                             le(1, 8) + le(central.size(), 8) + le(local.size(), 8);
    // Points at the record above, which starts at 64 + 83 = 147.
    const QByteArray locator = le(0x07064b50, 4) + le(0, 4) + le(local.size() + central.size(), 8) + le(1, 4);
    const QByteArray end = le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
                           le(0xFFFFFFFF, 4) + le(0, 2);
    const QString zip = dir.file(QStringLiteral("zip64.zip"));
    writeFile(zip, local + central + end64 + locator + end);
    const FileIndex index = buildFileIndex(zip);
    // An assertion that stops the test, because front() on an empty list is undefined.
    ASSERT_EQ(index.entries.size(), 1u);
    const FileIndexEntry& entry = index.entries.front();
    EXPECT_EQ(entry.path, QStringLiteral("A.app/x"));
    // The file type bits of 0100755 are dropped; only the permissions stay.
    EXPECT_EQ(entry.mode, 0755u);
    EXPECT_EQ(entry.size, 5);
    // 30 + 9 + 20 = 59. The length of the extra field has to come from the local header; the 28 of
    // the central one would give 67.
    EXPECT_EQ(entry.offset, 30 + name.size() + 20);
    EXPECT_EQ(entry.sha256, sha256Hex(data));
}

TEST(FileIndex, DamagedArchivesAreRefused) {
    ScratchDir dir;
    sampleBundle(dir);
    const QString zip = dir.file(QStringLiteral("release.zip"));
    // A changed byte in a stored entry: its CRC-32 no longer matches.
    makeZipWithAChangedEntry(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Corvane.app")}, "kit");
    EXPECT_THROW(buildFileIndex(zip), ArchiveFailure);
    // Cut short: no central directory.
    makeZip(dir.file(QStringLiteral("whole.zip")), dir.file(QStringLiteral("src")), {QStringLiteral("Corvane.app")});
    const QByteArray whole = readFile(dir.file(QStringLiteral("whole.zip")));
    // The closing record takes 22 bytes when it carries no comment, so cutting 30 removes it
    // whole, along with the bytes before it.
    writeFile(zip, whole.left(whole.size() - 30));
    EXPECT_THROW(buildFileIndex(zip), ArchiveFailure);
    writeFile(zip, "not a zip at all");
    EXPECT_THROW(buildFileIndex(zip), ArchiveFailure);
}

TEST(FileIndex, MalformedTextIsRefused) {
    const QByteArray head = "vantle-file-index 1\t" + QByteArray(64, 'a') + "\t100\n";
    // Nine fields: kind, octal mode, size, digest, method, offset, stored length, path and link
    // target. The target is empty for a file, but its tab stays.
    const QByteArray file = "f\t644\t3\t" + QByteArray(64, 'b') + "\t8\t40\t5\tA.app/x\t\n";
    // Shows that the base text parses; otherwise the rows below could all throw for a reason they
    // share.
    EXPECT_NO_THROW(FileIndex::parse(head + file));
    // Each row departs from a well-formed text in one point, so its name tells which check has
    // failed. The short digest has 3 characters in place of 64, and 17777 is one octal digit
    // longer than the largest mode.
    const struct {
        const char* name;
        QByteArray text;
    } rows[] = {
        {"other version", "vantle-file-index 2\t" + QByteArray(64, 'a') + "\t100\n"},
        {"short digest", "vantle-file-index 1\tabc\t100\n"},
        {"no final line break", head + file.chopped(1)},
        {"missing field", head + "f\t644\t3\t" + QByteArray(64, 'b') + "\t8\t40\t5\tA.app/x\n"},
        {"unknown kind", head + "x\t644\t3\t" + QByteArray(64, 'b') + "\t8\t40\t5\tA.app/x\t\n"},
        {"mode past 07777", head + "f\t17777\t3\t" + QByteArray(64, 'b') + "\t8\t40\t5\tA.app/x\t\n"},
        {"negative size", head + "f\t644\t-3\t" + QByteArray(64, 'b') + "\t8\t40\t5\tA.app/x\t\n"},
        {"other method", head + "f\t644\t3\t" + QByteArray(64, 'b') + "\t12\t40\t5\tA.app/x\t\n"},
        {"link without target", head + "l\t755\t1\t" + QByteArray(64, 'b') + "\t0\t40\t1\tA.app/l\t\n"},
        {"file with a target", head + "f\t644\t3\t" + QByteArray(64, 'b') + "\t8\t40\t5\tA.app/x\ty\n"},
        {"folder with a digest", head + "d\t755\t0\t" + QByteArray(64, 'b') + "\t0\t0\t0\tA.app\t\n"},
    };
    for (const auto& row : rows) EXPECT_THROW(FileIndex::parse(row.text), FormatFailure) << row.name;
}

}  // namespace
