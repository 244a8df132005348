// A staged or installed tree against its file index: each kind of difference, by its code.
#include "stage/tree_check.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <functional>

#include "gtest/gtest.h"
#include "support/scratch.h"

namespace vantle {
namespace {

using test::ScratchDir;
using test::writeFile;
using Kind = FileIndexEntry::Kind;
using Difference = TreeDifference::Kind;

// size and target default to zero and empty, so folders need only a path and a mode.
FileIndexEntry entry(Kind kind, const char* path, std::uint32_t mode, std::int64_t size = 0, const char* target = "") {
    FileIndexEntry made;
    made.kind = kind;
    made.path = QString::fromUtf8(path);
    made.mode = mode;
    made.size = size;
    made.linkTarget = QString::fromUtf8(target);
    return made;
}

// A.app/ with a program, a resource folder with one file, and a link.
FileIndex sampleIndex() {
    // Must describe exactly what makeSampleTree builds. The order counts too: parents stand before
    // their contents, and noneVerified holds one flag for each of the five entries.
    FileIndex index;
    index.entries = {entry(Kind::folder, "A.app", 0755), entry(Kind::folder, "A.app/Contents", 0755),
                     entry(Kind::file, "A.app/Contents/app", 0755, 3),
                     entry(Kind::file, "A.app/Contents/data", 0644, 5),
                     entry(Kind::link, "A.app/Contents/current", 0777, 0, "app")};
    return index;
}

// The modes are set explicitly because the process's umask would otherwise decide them, and the
// index compares them.
void makeSampleTree(const QString& bundle) {
    QDir().mkpath(bundle + QStringLiteral("/Contents"));
    ::chmod(QFile::encodeName(bundle).constData(), 0755);
    ::chmod(QFile::encodeName(bundle + QStringLiteral("/Contents")).constData(), 0755);
    // "run" and "bytes" are 3 and 5 bytes long, the sizes the index gives.
    writeFile(bundle + QStringLiteral("/Contents/app"), "run");
    ::chmod(QFile::encodeName(bundle + QStringLiteral("/Contents/app")).constData(), 0755);
    writeFile(bundle + QStringLiteral("/Contents/data"), "bytes");
    ::chmod(QFile::encodeName(bundle + QStringLiteral("/Contents/data")).constData(), 0644);
    // The link stores the relative text "app", which is what the index lists as its target.
    QFile::link(QStringLiteral("app"), bundle + QStringLiteral("/Contents/current"));
}

struct TreeCase {
    const char* name;
    std::function<void(const QString& bundle)> change;  // made to the tree after it matches
    std::optional<Difference> first;                    // none: the tree matches
    const char* path = "";
    TreeComparison how = {};
};

class CompareTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(CompareTreeTest, NamesTheFirstDifferenceByItsCode) {
    ScratchDir dir;
    const QString bundle = dir.file(QStringLiteral("A.app"));
    makeSampleTree(bundle);
    const FileIndex index = sampleIndex();
    // Shows that the untouched tree matches, so whatever is found later comes from the case's
    // change.
    ASSERT_TRUE(compareTreeWithIndex(index, bundle, QStringLiteral("A.app")).empty());
    GetParam().change(bundle);
    const std::vector<TreeDifference> found =
        compareTreeWithIndex(index, bundle, QStringLiteral("A.app"), GetParam().how);
    if (!GetParam().first) {
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(found.empty()) << found.front().path.toStdString();
        return;
    }
    // Stops the test here when nothing was found, as the lines below read the first element. Only
    // that one is compared; a change may cause further differences after it.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().kind, *GetParam().first) << found.front().what.toStdString();
    EXPECT_EQ(found.front().path, QString::fromUtf8(GetParam().path));
}

// One zero flag for each entry of sampleIndex. It lives at namespace scope because the
// "Unverified" case keeps a pointer to it until the tests run.
const std::vector<char> noneVerified(5, 0);

void chmodAt(const QString& path, mode_t mode) { ::chmod(QFile::encodeName(path).constData(), mode); }

// "SharedFolderBitsAllowed" and "FolderMode" make the same change, 0755 to 0775. The differing
// bit, 0020, lies within S_IRWXG (0070), so the first passes with that mask and the second reports
// a mode difference. "Size" writes 6 bytes where the index says 5. "Unverified" expects the third
// entry, the first file, so the two folders before it must not be reported.
INSTANTIATE_TEST_SUITE_P(
    Trees, CompareTreeTest,
    ::testing::Values(
        TreeCase{"Same", [](const QString&) {}, std::nullopt},
        TreeCase{"SharedFolderBitsAllowed", [](const QString& b) { chmodAt(b + QStringLiteral("/Contents"), 0775); },
                 std::nullopt, "", TreeComparison{S_IRWXG, nullptr, false}},
        TreeCase{"FileMissing", [](const QString& b) { QFile::remove(b + QStringLiteral("/Contents/data")); },
                 Difference::missing, "A.app/Contents/data"},
        TreeCase{"BundleMissing", [](const QString& b) { QDir(b).removeRecursively(); }, Difference::missing, "A.app"},
        TreeCase{"Unlisted", [](const QString& b) { writeFile(b + QStringLiteral("/Contents/extra"), "x"); },
                 Difference::unlisted, "A.app/Contents/extra"},
        TreeCase{"FileWhereAFolderIs",
                 [](const QString& b) {
                     // Removing the folder takes its contents along, yet the wrong kind of the
                     // folder itself must be reported first, ahead of anything missing below it.
                     QDir(b + QStringLiteral("/Contents")).removeRecursively();
                     writeFile(b + QStringLiteral("/Contents"), "x");
                 },
                 Difference::notFolder, "A.app/Contents"},
        TreeCase{"FolderWhereAFileIs",
                 [](const QString& b) {
                     QFile::remove(b + QStringLiteral("/Contents/data"));
                     QDir().mkpath(b + QStringLiteral("/Contents/data"));
                 },
                 Difference::notFile, "A.app/Contents/data"},
        TreeCase{"FileWhereALinkIs",
                 [](const QString& b) {
                     // While the link is there, opening its path for writing would follow it to
                     // Contents/app, so it is removed first. The new file holds the link's target
                     // as text, so a check of that text alone would not tell them apart.
                     QFile::remove(b + QStringLiteral("/Contents/current"));
                     writeFile(b + QStringLiteral("/Contents/current"), "app");
                 },
                 Difference::notLink, "A.app/Contents/current"},
        TreeCase{"Size", [](const QString& b) { writeFile(b + QStringLiteral("/Contents/data"), "longer"); },
                 Difference::size, "A.app/Contents/data"},
        TreeCase{"FileMode", [](const QString& b) { chmodAt(b + QStringLiteral("/Contents/data"), 0600); },
                 Difference::mode, "A.app/Contents/data"},
        TreeCase{"FolderMode", [](const QString& b) { chmodAt(b + QStringLiteral("/Contents"), 0775); },
                 Difference::mode, "A.app/Contents"},
        TreeCase{"LinkTarget",
                 [](const QString& b) {
                     // QFile::link does not replace an existing name, so the old link goes first.
                     // The new target exists in the tree, so the link resolves and differs only in
                     // where it points.
                     QFile::remove(b + QStringLiteral("/Contents/current"));
                     QFile::link(QStringLiteral("data"), b + QStringLiteral("/Contents/current"));
                 },
                 Difference::linkTarget, "A.app/Contents/current"},
        TreeCase{"Unverified", [](const QString&) {}, Difference::unverified, "A.app/Contents/app",
                 TreeComparison{0, &noneVerified, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// An unreadable folder is a difference, not a failure (as root every folder reads).
TEST(CompareTree, AnUnreadableFolderIsADifference) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    ScratchDir dir;
    const QString bundle = dir.file(QStringLiteral("A.app"));
    makeSampleTree(bundle);
    chmodAt(bundle + QStringLiteral("/Contents"), 0);
    const std::vector<TreeDifference> found = compareTreeWithIndex(sampleIndex(), bundle, QStringLiteral("A.app"));
    // Access is restored before the checks, because a failing ASSERT leaves the test at once and
    // the scratch folder could then not be emptied.
    chmodAt(bundle + QStringLiteral("/Contents"), 0755);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().kind, Difference::unreadable);
}

}  // namespace
}  // namespace vantle
