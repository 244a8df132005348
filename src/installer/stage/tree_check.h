// A tree on disk against the tree a release's file index describes, by what a walk shows
// without reading contents: each entry's kind, length, mode and link target, and nothing
// more or less than the index lists.
#pragma once

#include <sys/types.h>

#include <QString>
#include <vector>

#include "release/file_index.h"

namespace vantle {

struct TreeDifference {
    // What differs, as a number that keeps its meaning: append only.
    enum class Kind : int {
        missing = 0,         // "없음": listed (or implied) and not there
        unlisted = 1,        // "목록에 없음": there and not listed
        notFolder = 2,       // "폴더가 아님"
        notFile = 3,         // "파일이 아님"
        notLink = 4,         // "링크가 아님"
        size = 5,            // "크기"
        mode = 6,            // "권한"
        linkTarget = 7,      // "링크 대상"
        unreadable = 8,      // "읽을 수 없음"
        unverified = 9,      // "내용이 확인되지 않음": a file whose bytes were not checked on the way in
        codeSignature = 10,  // "코드 서명": the bundle's code signature does not verify (macOS)
    };
    QString path;  // as the index names it: "<bundle>/…"
    Kind kind = Kind::missing;
    QString what;  // the kind in the log's words, above
};

// A kind in the log's words.
QString treeDifferenceWords(TreeDifference::Kind kind);

struct TreeComparison {
    // Folder mode bits the tree may carry beyond the extraction's: the root's group's rwx
    // where the root is shared (see shareTreeWithRootGroup).
    mode_t sharedFolderBits = 0;
    // When given (one flag per index entry): a file whose bytes were not checked on the
    // way in differs too.
    const std::vector<char>* verified = nullptr;
    // Stop at the first difference.
    bool firstOnly = false;
};

// Walks the folder at bundlePath, links never followed, naming its entries
// "<bundleName>/…", against the index's entries: files and folders with the modes the
// extraction gives (installedFileMode, installedFolderMode), links with their target;
// folders the index implies without listing them may be there (the extraction makes them
// too). Each entry differs at most once; the index's entries are listed in its order,
// then what is there and should not be, in the walk's order.
std::vector<TreeDifference> compareTreeWithIndex(const FileIndex& index, const QString& bundlePath,
                                                 const QString& bundleName, const TreeComparison& how = {});

}  // namespace vantle
