/*
 * Writes a patch list as tab-separated text and reads it back, refusing what does not fit. The
 * header line is read first, because the patches object's length in it bounds the entries that
 * follow. A field that fails its check ends the read with an exception, so a caller gets a whole
 * list or none.
 */
#include "release/patch_list.h"

#include "release/file_index.h"
#include "shared/failures.h"

namespace vantle {
QByteArray PatchList::toText() const {
    QByteArray text =
        "vantle-patch-list 1\t" + archiveSha256.toLatin1() + '\t' + QByteArray::number(patchesSize) + '\n';
    for (const PatchEntry& entry : entries)
        text += escapedIndexField(entry.path) + '\t' + QByteArray::number(entry.baseSize) + '\t' +
                entry.baseSha256.toLatin1() + '\t' + QByteArray::number(entry.offset) + '\t' +
                QByteArray::number(entry.length) + '\t' + entry.sha256.toLatin1() + '\n';
    return text;
}

PatchList PatchList::parse(const QByteArray& text) {
    if (!text.endsWith('\n')) throw FormatFailure(QStringLiteral("패치 목록이 줄바꿈으로 끝나지 않음"));
    // Taking off the last newline first keeps split from giving an empty line at the end, which
    // would be refused as an entry with one field.
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    const auto bad = [](qsizetype line) {
        return FormatFailure(QStringLiteral("패치 목록 %1번째 줄의 형식이 맞지 않음").arg(line + 1));
    };
    const auto number = [&](const QByteArray& field, qsizetype line) {
        const std::optional<qint64> value = countField(field);
        if (!value) throw bad(line);
        return *value;
    };
    const auto isDigest = isDigestField;
    const QList<QByteArray> head = lines.first().split('\t');
    if (head.size() != 3 || head[0] != "vantle-patch-list 1" || !isDigest(head[1])) throw bad(0);
    PatchList list;
    list.archiveSha256 = QString::fromLatin1(head[1]);
    list.patchesSize = number(head[2], 0);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].split('\t');
        if (f.size() != 6 || f[0].isEmpty() || !isDigest(f[2]) || !isDigest(f[5])) throw bad(i);
        PatchEntry entry{unescapedIndexField(f[0]), number(f[1], i), QString::fromLatin1(f[2]),
                         number(f[3], i),           number(f[4], i), QString::fromLatin1(f[5])};
        // Comparing length with the room left after offset avoids a sum that could overflow. With
        // patchesSize 100 and offset 90, a length of 10 passes and 11 is refused.
        if (entry.length == 0 || entry.offset > list.patchesSize || entry.length > list.patchesSize - entry.offset)
            throw bad(i);
        list.entries.push_back(std::move(entry));
    }
    return list;
}

}  // namespace vantle
