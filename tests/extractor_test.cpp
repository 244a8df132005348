/*
 * Trees of small app bundles are built in a scratch folder, packed with makeZip or bsdtar,
 * unpacked by extractZip through runTask, and then judged by what is on disk, in the log or in the
 * thrown failure. Damaged, duplicate, escaping and metadata-carrying archives must end in
 * ArchiveFailure or at least leave nothing outside the destination. Several tests unpack one
 * archive into both a folder that does not exist yet and one that does, since both routes must
 * keep the same rules. A second table drives theOneBundle directly over trees that never were
 * archives. Each test owns its ScratchDir, so the order of tests does not matter; within a test,
 * source modes and links must be set before packing, and log or loop watchers created before the
 * run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "release/bundle.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "stage/archive.h"
#include "support/async.h"
#include "support/log_tail.h"
#include "support/loop_checker.h"
#include "support/scratch.h"
#include "support/unprivileged.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// Nothing in these tests cancels a run.
const Cancellation never;

TEST(ExtractZip, KeepsTreeModesAndLinksAndFindsTheBundle) {
    // One tree carries a case for each thing checked below: an executable, a nested bundle, a
    // relative link and a resource-fork folder that must be dropped.
    ScratchDir dir;
    const QString src = dir.file(QStringLiteral("src"));
    makeBundle(src + QStringLiteral("/Foo.app"), QStringLiteral("1.0"), QStringLiteral("Foo"));
    // A second *.app inside the first. A search that kept descending after finding Foo.app would
    // meet two bundles and could not settle on one.
    QDir().mkpath(src + QStringLiteral("/Foo.app/Contents/Library/LoginItems/Agent.app/Contents"));
    // The link text is relative to the folder holding the link, so Contents/current points at
    // Contents/MacOS/Foo wherever the tree ends up.
    QFile::link(QStringLiteral("MacOS/Foo"), src + QStringLiteral("/Foo.app/Contents/current"));
    writeFile(src + QStringLiteral("/__MACOSX/Foo.app/._Info.plist"), "resource fork");
    const QString zip = dir.file(QStringLiteral("a.zip"));
    // Both top-level names are packed, so the absence of __MACOSX after the run comes from the
    // extraction and not from the packing.
    makeZip(zip, src, {QStringLiteral("Foo.app"), QStringLiteral("__MACOSX")});

    const QString dest = dir.file(QStringLiteral("new/parent/out"));  // parents made
    LogTail log;
    runTask(extractZip(zip, dest, never));
    EXPECT_TRUE(log.has(QStringLiteral("extract %1 → %2").arg(zip, dest)));
    const QFileInfo program(dest + QStringLiteral("/Foo.app/Contents/MacOS/Foo"));
    EXPECT_TRUE(program.isExecutable());
    // symLinkTarget() gives an absolute path, so this holds only if the link still is a link and
    // its relative text now resolves inside dest. A link rewritten to point back into src would
    // fail here.
    EXPECT_EQ(QFileInfo(dest + QStringLiteral("/Foo.app/Contents/current")).symLinkTarget(), program.filePath());
    EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral("/__MACOSX")));
    EXPECT_EQ(theOneBundle(dest), dest + QStringLiteral("/Foo.app"));  // not the login item inside it
}

TEST(ExtractZip, AddsToAnExistingFolder) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Foo.app")), QStringLiteral("1.0"));
    const QString zip = dir.file(QStringLiteral("a.zip"));
    makeZip(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Foo.app")});
    // Writing this file is also what creates out, so the extraction finds a folder with content in
    // it. It must merge Foo.app beside keep.txt and not replace the folder.
    writeFile(dir.file(QStringLiteral("out/keep.txt")), "kept");
    runTask(extractZip(zip, dir.file(QStringLiteral("out")), never));
    EXPECT_EQ(readFile(dir.file(QStringLiteral("out/keep.txt"))), QByteArray("kept"));
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("out/Foo.app"))).isDir());
}

// Not a zip, or a zip cut short: a failure naming the archive and the library's reason.
TEST(ExtractZip, DamagedArchiveIsAnArchiveFailure) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Foo.app")), QStringLiteral("1.0"));
    // Gives the archive an entry with a sizeable body besides the small bundle files.
    writeFile(dir.file(QStringLiteral("src/Foo.app/Contents/Resources/data")), QByteArray(200'000, 'd'));
    const QString whole = dir.file(QStringLiteral("whole.zip"));
    makeZip(whole, dir.file(QStringLiteral("src")), {QStringLiteral("Foo.app")});
    const QString cut = dir.file(QStringLiteral("cut.zip")), junk = dir.file(QStringLiteral("junk.zip"));
    const QString empty = dir.file(QStringLiteral("empty.zip")), missing = dir.file(QStringLiteral("missing.zip"));
    // Keeps the first half of the bytes. A zip has its central directory at the end, so the cut
    // file starts like a valid archive but has lost its index.
    writeFile(cut, readFile(whole).left(readFile(whole).size() / 2));
    writeFile(junk, QByteArray(300, 'x'));
    writeFile(empty, QByteArray());
    // Four ways to be unreadable: no zip structure, a lost second half, zero bytes, and a path
    // where no file was ever written. They must all surface as the same failure type, so callers
    // need one handler.
    for (const QString& zip : {junk, cut, empty, missing}) {
        try {
            runTask(extractZip(zip, dir.file(QStringLiteral("out")), never));
            // FAIL() returns from the test, so the first archive that wrongly extracts ends the
            // loop. A failure of another type is not caught below and also fails the test.
            FAIL() << "extracted " << zip.toStdString();
        } catch (const ArchiveFailure& failure) {
            // message() is the bare reason, while text() wraps it between the fixed prefix and the
            // archive path in parentheses. Callers that show text() therefore need not add the
            // path themselves.
            EXPECT_FALSE(failure.message().isEmpty()) << "carries the reason";
            EXPECT_TRUE(failure.text().startsWith(QStringLiteral("Archive failure: ")));
            EXPECT_TRUE(failure.text().endsWith(QStringLiteral("(%1)").arg(zip))) << failure.text().toStdString();
        }
    }
}

// An entry whose bytes no longer match its CRC-32: refused, unless a digest over the
// whole archive was already checked (then the CRC has nothing left to find).
TEST(ExtractZip, EntryChecksumsAreCheckedUnlessTheDigestWasVerified) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Foo.app")), QStringLiteral("1.0"));
    writeFile(dir.file(QStringLiteral("src/Foo.app/Contents/Resources/data")), "MARKER-0123456789");
    const QString zip = dir.file(QStringLiteral("stored.zip"));
    // The marker text tells the helper which entry to change. The archive stays well formed, and
    // the stored CRC-32 is the only thing that disagrees with the bytes.
    makeZipWithAChangedEntry(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Foo.app")}, "MARKER-0123456789");
    try {
        runTask(extractZip(zip, dir.file(QStringLiteral("checked")), never));
        FAIL() << "a changed entry was extracted";
    } catch (const ArchiveFailure& failure) {
        EXPECT_TRUE(failure.message().contains(QStringLiteral("CRC"), Qt::CaseInsensitive))
            << failure.text().toStdString();
    }
    // Same archive, other destination, so leftovers of the refused run cannot influence this one.
    runTask(extractZip(zip, dir.file(QStringLiteral("trusted")), never, ArchiveBytes::digestVerified));
    // The last character reads 8 where the source had 9. Seeing the changed byte proves that the
    // check was really skipped, and that the first run failed because of this entry alone.
    EXPECT_EQ(readFile(dir.file(QStringLiteral("trusted/Foo.app/Contents/Resources/data"))), "MARKER-0123456788");
}

// The same path twice, as the file system sees it, would be written by two workers at
// once and end as neither file: refused whatever the folder.
struct DuplicateCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* second;  // the second entry's name, as bsdtar is given it
};

class DuplicateEntryTest : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(DuplicateEntryTest, IsRefused) {
    ScratchDir dir;
    const QString second = QString::fromLatin1(GetParam().second);
    // One folder cannot hold the same path twice, so the two entries come from separate roots, a
    // and b. bsdtar applies each -C to the names after it and writes both entries into one zip.
    writeFile(dir.file(QStringLiteral("a/Foo.app/Contents/data")), "first");
    writeFile(dir.file(QStringLiteral("b/") + second), "second");
    const QString zip = dir.file(QStringLiteral("twice.zip"));
    ASSERT_EQ(run(QStringLiteral("bsdtar"),
                  {QStringLiteral("-c"), QStringLiteral("-f"), zip, QStringLiteral("--format"), QStringLiteral("zip"),
                   QStringLiteral("-C"), dir.file(QStringLiteral("a")), QStringLiteral("Foo.app/Contents/data"),
                   QStringLiteral("-C"), dir.file(QStringLiteral("b")), second}),
              0);
    // Only out/existing is made. out/fresh has to stay absent until the extraction creates it,
    // otherwise both rounds would test the same route.
    QDir().mkpath(dir.file(QStringLiteral("out/existing")));
    for (const QString& dest : {QStringLiteral("out/fresh"), QStringLiteral("out/existing")}) {
        try {
            runTask(extractZip(zip, dir.file(dest), never));
            // ADD_FAILURE() does not return, so the second destination is still tried when the
            // first one wrongly succeeds.
            ADD_FAILURE() << "extracted into " << dest.toStdString();
        } catch (const ArchiveFailure& failure) {
            // Only the start of the message is fixed, because the spelling of the path differs
            // from row to row.
            EXPECT_TRUE(failure.message().startsWith(QStringLiteral("아카이브에 같은 경로가 두 번 있음: ")))
                << failure.text().toStdString();
        }
    }
}

// The second row equals the first entry once "." and the empty part between the slashes are
// dropped. The third differs only in case and must be refused even where the file system would
// keep data and DATA apart, so that one archive gets one answer on every platform.
INSTANTIATE_TEST_SUITE_P(Names, DuplicateEntryTest,
                         ::testing::Values(DuplicateCase{"Same", "Foo.app/Contents/data"},
                                           DuplicateCase{"WithDotAndDoubleSlash", "./Foo.app//Contents/data"},
                                           DuplicateCase{"OtherLetterCase", "Foo.app/Contents/DATA"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The archive is read through a window of a few MiB: entries and headers that straddle
// its edges must come out whole.
TEST(ExtractZip, ArchiveLargerThanTheReadWindowComesOutWhole) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Foo.app")), QStringLiteral("1.0"));
    // Random bytes do not compress, so the zip stays about as large as its content. Repeated text
    // could shrink it until it fitted into a single window.
    QFile random(QStringLiteral("/dev/urandom"));
    ASSERT_TRUE(random.open(QIODevice::ReadOnly));
    QList<QPair<QString, QByteArray>> files;
    for (int i = 0; i < 40; ++i) {  // about 6 MiB that does not compress, in uneven pieces
        const QString path = QStringLiteral("src/Foo.app/Contents/Resources/part-%1").arg(i);
        // Sizes grow by 7919 bytes per file: part-0 has 1 byte, part-1 has 7920 and part-39 has
        // 308,842, together 6,176,860. The odd step keeps entry boundaries from lining up with
        // round window sizes. The bytes are kept in files because the source is random and cannot
        // be produced again for the comparison.
        files.append({path, random.read(1 + (i * 7919 % 450'000))});
        writeFile(dir.file(path), files.last().second);
    }
    const QString zip = dir.file(QStringLiteral("big.zip"));
    makeZip(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Foo.app")});
    // 4 << 20 is 4,194,304 bytes. Below that, the test could pass without the window ever having
    // to move, so it stops here instead.
    ASSERT_GT(QFileInfo(zip).size(), 4 << 20);  // several windows
    // Has to exist before runTask so that it sees the event loop during the whole extraction; the
    // longest gap is read right after.
    const LoopChecker loop;
    runTask(extractZip(zip, dir.file(QStringLiteral("out")), never));
    EXPECT_LE(loop.longestGap(), LoopChecker::kBound) << "the window kept drawing while unpacking";
    // Each source path maps to its output by swapping src/ for out/, for example
    // src/Foo.app/Contents/Resources/part-3 to out/Foo.app/Contents/Resources/part-3. The copy is
    // needed because replace() edits the string in place.
    for (const auto& [path, bytes] : files)
        EXPECT_EQ(readFile(dir.file(QString(path).replace(QStringLiteral("src/"), QStringLiteral("out/")))), bytes)
            << path.toStdString();
}

// A hostile archive: what is made in the scratch folder, then how bsdtar archives it.
struct HostileCase {
    const char* name;
    QStringList folders;                          // made first, relative
    QList<QPair<QString, QString>> links;         // link → target ("@" stands for the scratch folder)
    QStringList files;                            // relative
    QStringList archiving;                        // bsdtar's arguments after "-c -f ZIP --format zip"
    QString escaped;                              // must not exist afterwards ("@" as above)
    // true demands an ArchiveFailure for both destinations. false leaves the outcome open: the run
    // may fail or finish, as long as escaped does not exist.
    bool refused;                                 // the whole extraction fails
    // Made only in out/existing, since a fresh folder cannot hold anything beforehand. The default
    // lets rows without such links leave the field out.
    QList<QPair<QString, QString>> planted = {};  // links already in the existing folder
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in reports; without
// it, the parameter would be shown as raw bytes.
void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.name; }

// Entry 1: a link "link" to target; entry 2: "link/<archived>", a file or a folder, made
// from file under a real folder of that name.
HostileCase throughLink(const char* name, const QString& target, const QString& archived, const QString& file,
                        const QString& escaped) {
    // The link lives under a and the real folder of the same name under b, as one path cannot be
    // both. With target @/outside and file evil, the zip holds "link" and then "link/evil"; an
    // extraction that followed the link would create @/outside/evil, which is the path given as
    // escaped. The link entry comes first, so it could already be in place when the second is
    // written.
    return HostileCase{name,
                       {QStringLiteral("a"), QStringLiteral("outside")},
                       {{QStringLiteral("a/link"), target}},
                       {QStringLiteral("b/link/") + file},
                       {QStringLiteral("-C"), QStringLiteral("@/a"), QStringLiteral("link"), QStringLiteral("-C"),
                        QStringLiteral("@/b"), QStringLiteral("link/") + archived},
                       escaped,
                       false};
}

class HostileEntryTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileEntryTest, NothingLandsOutsideTheFolder) {
    ScratchDir dir;
    // Takes its text by value because replace() changes it in place. Rows are built before any
    // scratch folder exists, so they can only name it by "@" and are filled in here.
    const auto resolve = [&](QString text) { return text.replace(QLatin1Char('@'), dir.path()); };
    const HostileCase& row = GetParam();
    // Folders come before links because QFile::link makes no parent folders: the row linking
    // b/link/evil needs b/link to be there already.
    for (const QString& folder : row.folders) QDir().mkpath(dir.file(folder));
    for (const auto& [link, target] : row.links) ASSERT_TRUE(QFile::link(resolve(target), dir.file(link)));
    for (const QString& file : row.files) writeFile(dir.file(file), "hostile");
    const QString zip = dir.file(QStringLiteral("hostile.zip"));
    QStringList arguments{QStringLiteral("-c"), QStringLiteral("-f"), zip, QStringLiteral("--format"),
                          QStringLiteral("zip")};
    for (const QString& argument : row.archiving) arguments << resolve(argument);
    // If bsdtar failed there would be no archive, and the check that nothing escaped would pass
    // for the wrong reason.
    ASSERT_EQ(run(QStringLiteral("bsdtar"), arguments), 0);

    // A fresh folder is written directly, an existing one through libarchive's writer.
    QDir().mkpath(dir.file(QStringLiteral("out/existing")));
    // Planted after out/existing is made and before any extraction, so the links count as content
    // the folder already had.
    for (const auto& [link, target] : row.planted)
        ASSERT_TRUE(QFile::link(resolve(target), dir.file(QStringLiteral("out/existing/") + link)));
    for (const QString& dest : {QStringLiteral("out/fresh"), QStringLiteral("out/existing")}) {
        // Starts over for each destination, so a refusal of the fresh folder cannot stand in for
        // one of the existing folder.
        bool refused = false;
        try {
            runTask(extractZip(zip, dir.file(dest), never));
        } catch (const ArchiveFailure&) {
            // Only ArchiveFailure counts as a refusal; any other exception leaves the loop and
            // fails the test.
            refused = true;
        }
        if (row.refused) {
            EXPECT_TRUE(refused) << dest.toStdString();
        }
        // Checked whether or not the run was refused, because a failure thrown after the stray
        // write would still have left the file behind.
        EXPECT_FALSE(QFileInfo::exists(resolve(row.escaped))) << dest.toStdString();
    }
}

// bsdtar's -s renames entries while packing, with commas as delimiters because the paths contain
// slashes. "../evil" seen from out/fresh or out/existing is out/evil in both cases, and
// "Foo.app/../../evil" arrives at the same place after stepping out of Foo.app. -P keeps the
// leading slash that bsdtar would otherwise strip. A link "../.." inside out/fresh reaches the
// scratch folder, hence @/evil. The link row uses "." as its target because exists() follows links
// and would report a dangling one as absent.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HostileEntryTest,
    ::testing::Values(HostileCase{"ClimbingName",
                                  {},
                                  {},
                                  {QStringLiteral("src/evil")},
                                  {QStringLiteral("-C"), QStringLiteral("@/src"), QStringLiteral("-s"),
                                   QStringLiteral(",^evil,../evil,"), QStringLiteral("evil")},
                                  QStringLiteral("@/out/evil"),
                                  true},
                      HostileCase{"ClimbingFromInside",
                                  {},
                                  {},
                                  {QStringLiteral("src/evil")},
                                  {QStringLiteral("-C"), QStringLiteral("@/src"), QStringLiteral("-s"),
                                   QStringLiteral(",^evil,Foo.app/../../evil,"), QStringLiteral("evil")},
                                  QStringLiteral("@/out/evil"),
                                  true},
                      HostileCase{
                          "AbsoluteName",
                          {},
                          {},
                          {QStringLiteral("src/evil")},
                          {QStringLiteral("-P"), QStringLiteral("-C"), QStringLiteral("@/src"), QStringLiteral("-s"),
                           QStringLiteral(",^evil,@/abs-target,"), QStringLiteral("evil")},
                          QStringLiteral("@/abs-target"),
                          true},
                      throughLink("FileThroughALinkLeadingOut", QStringLiteral("@/outside"), QStringLiteral("evil"),
                                  QStringLiteral("evil"), QStringLiteral("@/outside/evil")),
                      throughLink("FolderThroughALinkLeadingOut", QStringLiteral("@/outside"), QStringLiteral("sub"),
                                  QStringLiteral("sub/evil"), QStringLiteral("@/outside/sub")),
                      throughLink("FileThroughARelativeLinkClimbingOut", QStringLiteral("../.."),
                                  QStringLiteral("evil"), QStringLiteral("evil"), QStringLiteral("@/evil")),
                      // a link under a link of the archive's own: made last, still never through one
                      HostileCase{"LinkThroughALinkLeadingOut",
                                  {QStringLiteral("a"), QStringLiteral("outside"), QStringLiteral("b/link")},
                                  {{QStringLiteral("a/link"), QStringLiteral("@/outside")},
                                   {QStringLiteral("b/link/evil"), QStringLiteral(".")}},
                                  {},
                                  {QStringLiteral("-C"), QStringLiteral("@/a"), QStringLiteral("link"),
                                   QStringLiteral("-C"), QStringLiteral("@/b"), QStringLiteral("link/evil")},
                                  QStringLiteral("@/outside/evil"),
                                  true},
                      // a link the folder already held (not from the archive), and a file under its name
                      HostileCase{"FileThroughALinkAlreadyInTheFolder",
                                  {QStringLiteral("outside")},
                                  {},
                                  {QStringLiteral("b/link/evil")},
                                  {QStringLiteral("-C"), QStringLiteral("@/b"), QStringLiteral("link/evil")},
                                  QStringLiteral("@/outside/evil"),
                                  false,
                                  {{QStringLiteral("link"), QStringLiteral("@/outside")}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FindCase {
    const char* name;
    QStringList folders;                   // relative folders to make
    QStringList files;                     // relative files to make
    QList<QPair<QString, QString>> links;  // link → target
    // Holds a path relative to the searched root when the search must succeed. Empty means that
    // theOneBundle must throw.
    std::optional<QString> found;          // relative, or refused
    // Read only when found is empty, so rows that expect a bundle leave it at the default.
    FailureCode refusal = FailureCode::unspecified;
};

class TheOneBundleTest : public ::testing::TestWithParam<FindCase> {};

// The rule the extraction, the delta and the publisher share: one real folder named
// *.app outside any other; links are never followed.
TEST_P(TheOneBundleTest, FindsTheOutermostBundleFolder) {
    ScratchDir dir;
    const QString root = dir.file(QStringLiteral("x"));
    // Made even when a row lists nothing, so "Empty" searches an empty folder and not a missing
    // one.
    QDir().mkpath(root);
    // Paths may climb: "../outside/Evil.app" is created beside the root x, where only a followed
    // link could lead the search.
    for (const QString& folder : GetParam().folders) QDir().mkpath(root + QLatin1Char('/') + folder);
    for (const QString& file : GetParam().files) writeFile(root + QLatin1Char('/') + file, "f");
    for (const auto& [link, target] : GetParam().links) QFile::link(target, root + QLatin1Char('/') + link);
    if (GetParam().found) {
        // Compares the whole path, so finding a bundle of the right name at the wrong depth fails
        // too.
        EXPECT_EQ(theOneBundle(root), root + QLatin1Char('/') + *GetParam().found);
    } else {
        try {
            theOneBundle(root);
            ADD_FAILURE() << "no refusal";
        } catch (const StateFailure& failure) {
            // The code separates no bundle from no single usable one; callers can tell the two
            // apart without reading the text.
            EXPECT_EQ(failure.code(), GetParam().refusal) << failure.text().toStdString();
        }
    }
}

// A plain file named Foo.app is ignored and gives bundleMissing, but a link of that name gives
// bundleNotSingle, whether its target exists or not. Links with other names are passed over: x/a
// leads to a folder holding Evil.app, yet the answer is bundleMissing. x/a/up points back to x, so
// a search that followed it would go round through a/up/a/up. The suffix must be lower case, and
// ".app" alone is enough.
INSTANTIATE_TEST_SUITE_P(
    Trees, TheOneBundleTest,
    ::testing::Values(
        FindCase{"Empty", {}, {}, {}, std::nullopt, FailureCode::bundleMissing},
        FindCase{"TopLevel", {QStringLiteral("Foo.app/Contents")}, {}, {}, QStringLiteral("Foo.app")},
        FindCase{"InAFolder", {QStringLiteral("out/Foo.app/Contents")}, {}, {}, QStringLiteral("out/Foo.app")},
        FindCase{"NotTheLoginItem",
                 {QStringLiteral("Foo.app/Contents/Library/LoginItems/Agent.app")},
                 {},
                 {},
                 QStringLiteral("Foo.app")},
        FindCase{"TwoBundles",
                 {QStringLiteral("Foo.app"), QStringLiteral("b/Bar.app")},
                 {},
                 {},
                 std::nullopt,
                 FailureCode::bundleNotSingle},
        FindCase{"FileNamedLikeBundle", {}, {QStringLiteral("Foo.app")}, {}, std::nullopt, FailureCode::bundleMissing},
        FindCase{"CaseSensitive",
                 {QStringLiteral("Foo.App"), QStringLiteral("Bar.APP")},
                 {},
                 {},
                 std::nullopt,
                 FailureCode::bundleMissing},
        FindCase{"BareDotApp", {QStringLiteral(".app")}, {}, {}, QStringLiteral(".app")},
        FindCase{"LinkToFolder",
                 {QStringLiteral("real")},
                 {},
                 {{QStringLiteral("Foo.app"), QStringLiteral("real")}},
                 std::nullopt,
                 FailureCode::bundleNotSingle},
        FindCase{"BrokenLink",
                 {},
                 {},
                 {{QStringLiteral("Foo.app"), QStringLiteral("missing")}},
                 std::nullopt,
                 FailureCode::bundleNotSingle},
        FindCase{"LinkNotEntered",
                 {QStringLiteral("../outside/Evil.app")},
                 {},
                 {{QStringLiteral("a"), QStringLiteral("../outside")}},
                 std::nullopt,
                 FailureCode::bundleMissing},
        FindCase{"LinkLoopEnds",
                 {QStringLiteral("a")},
                 {},
                 {{QStringLiteral("a/up"), QStringLiteral("..")}},
                 std::nullopt,
                 FailureCode::bundleMissing}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(ExtractZip, SetIdBitsAndSharedWriteAreCleared) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Foo.app")), QStringLiteral("1.0"));
    // The program is called app because makeBundle got no name here. Its mode is set with chmod,
    // which ignores the umask, and before packing, so the zip records exactly 06777.
    const QString program = dir.file(QStringLiteral("src/Foo.app/Contents/MacOS/app"));
    ::chmod(QFile::encodeName(program).constData(), 06777);
    ::chmod(QFile::encodeName(dir.file(QStringLiteral("src/Foo.app/Contents"))).constData(), 0777);
    const QString zip = dir.file(QStringLiteral("a.zip"));
    makeZip(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Foo.app")});
    LogTail log;
    runTask(extractZip(zip, dir.file(QStringLiteral("out")), never));
    struct stat info {};
    ::stat(QFile::encodeName(dir.file(QStringLiteral("out/Foo.app/Contents/MacOS/app"))).constData(), &info);
    // The mask 07777 keeps the set-id and sticky bits in view; 0777 would hide a surviving set-id
    // bit. 06777 loses 06000 for set-id and 022 for group and other write, which leaves 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << std::oct << (info.st_mode & 07777);
    ::stat(QFile::encodeName(dir.file(QStringLiteral("out/Foo.app/Contents"))).constData(), &info);
    // The folder went in as 0777 and loses only the 022 part, so folders follow the same rule as
    // files.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << std::oct << (info.st_mode & 07777);
    EXPECT_TRUE(log.has(QStringLiteral("[modes] set-id 비트와 그룹/전체 쓰기 권한 제거: ")));
}

// Folders the archive gives no owner access (0555, 0) still come out checkable,
// updatable and removable by a user without root's pass.
TEST(ExtractZip, FoldersGetOwnerAccess) {
    // Root passes over permission bits, so as root the reads and the removal below would succeed
    // even in a folder left at mode 0 and prove nothing.
    RUN_AS_OTHER_USER();
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Foo.app")), QStringLiteral("1.0"));
    writeFile(dir.file(QStringLiteral("data")), "sealed");
    // The modes as the archive states them: the folders on disk stay usable to archive them.
    const QString listing = dir.file(QStringLiteral("modes.mtree"));
    // contents= names the real file that supplies each entry's bytes, so modes and data come from
    // different places. Both paths go through one arg() call, which fills %1 and %2 in a single
    // pass, so a percent sign in the first path is not taken for a placeholder.
    writeFile(listing,
              QStringLiteral("#mtree\n"
                             "Foo.app type=dir mode=0755\n"
                             "Foo.app/Contents type=dir mode=0555\n"
                             "Foo.app/Contents/Info.plist type=file mode=0644 contents=%1\n"
                             "Foo.app/Contents/Sealed type=dir mode=0000\n"
                             "Foo.app/Contents/Sealed/data type=file mode=0644 contents=%2\n")
                  .arg(dir.file(QStringLiteral("src/Foo.app/Contents/Info.plist")), dir.file(QStringLiteral("data")))
                  .toUtf8());
    const QString zip = dir.file(QStringLiteral("a.zip"));
    // The "@" prefix makes bsdtar read the listing as an archive and copy its entries, instead of
    // packing the listing file itself.
    ASSERT_EQ(
        run(QStringLiteral("bsdtar"), {QStringLiteral("-c"), QStringLiteral("-f"), zip, QStringLiteral("--format"),
                                       QStringLiteral("zip"), QStringLiteral("@") + listing}),
        0);
    QDir().mkpath(dir.file(QStringLiteral("existing")));
    for (const QString& out : {dir.file(QStringLiteral("fresh")), dir.file(QStringLiteral("existing"))}) {
        runTask(extractZip(zip, out, never));
        struct stat info {};
        ::stat(QFile::encodeName(out + QStringLiteral("/Foo.app/Contents/Sealed")).constData(), &info);
        // Owner access is added and nothing else: 0000 with 0700 gives 0700, so group and others
        // still get nothing.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << std::oct << (info.st_mode & 0777);
        ::stat(QFile::encodeName(out + QStringLiteral("/Foo.app/Contents")).constData(), &info);
        // 0555 with 0700 gives 0755; the read and search bits of group and others stay as the
        // archive had them.
        EXPECT_EQ(info.st_mode & 0777, 0755u) << std::oct << (info.st_mode & 0777);
        // Opening this file needs search permission on Sealed, which the archive withheld.
        EXPECT_EQ(readFile(out + QStringLiteral("/Foo.app/Contents/Sealed/data")), QByteArray("sealed"));
        EXPECT_EQ(readInstalledVersion(out + QStringLiteral("/Foo.app")), QStringLiteral("1.0"));
        // Last in the round because it deletes what the other checks read. Removing entries needs
        // write permission on their folder, which neither 0555 nor 0000 grants to the owner.
        EXPECT_NO_THROW(removeTree(out));
    }
}

// Inline metadata ("._name") lands beside its file or merges into it depending on which
// worker comes first: refused, wherever it stands, in a fresh folder or an existing one.
TEST(ExtractZip, InlineMacMetadataIsRefused) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Foo.app")), QStringLiteral("1.0"));
    // Unlike the __MACOSX folder, which is left out quietly, a "._" file inside the bundle must
    // stop the extraction.
    writeFile(dir.file(QStringLiteral("src/Foo.app/Contents/._Info.plist")), "AppleDouble");
    const QString zip = dir.file(QStringLiteral("a.zip"));
    makeZip(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Foo.app")});
    QDir().mkpath(dir.file(QStringLiteral("existing/keep")));
    for (const QString& out : {dir.file(QStringLiteral("fresh")), dir.file(QStringLiteral("existing"))}) {
        try {
            runTask(extractZip(zip, out, never));
            ADD_FAILURE() << "extracted into " << out.toStdString();
        } catch (const ArchiveFailure& failure) {
            // The full message is compared, so the entry's path inside the archive has to be
            // named, and identically for both destinations.
            EXPECT_EQ(
                failure.message(),
                QStringLiteral("아카이브에 인라인 macOS 메타데이터(._*) 항목이 있음: Foo.app/Contents/._Info.plist"));
        }
    }
}

#ifdef Q_OS_LINUX
// An access list the folder passes on (here one letting another user write) does not
// survive into the unpacked bundle.
TEST(ExtractZip, AccessListsAreRemoved) {
    ScratchDir dir;
    makeBundle(dir.file(QStringLiteral("src/Foo.app")), QStringLiteral("1.0"));
    const QString zip = dir.file(QStringLiteral("a.zip"));
    makeZip(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Foo.app")});
    const QString out = dir.file(QStringLiteral("out"));
    QDir().mkpath(out);
    // -d sets the default list, which new entries inherit at creation. It must therefore be in
    // place before the extraction, and it affects even files whose own modes in the archive are
    // harmless.
    if (run(QStringLiteral("setfacl"),
            {QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:60101:rwx"), out}) != 0)
        GTEST_SKIP() << "no access lists on this file system (or no setfacl)";
    LogTail log;
    runTask(extractZip(zip, out, never));
    // Covers folders at two depths and files at two depths, since files inherit only an access
    // list while folders also take over the default list and would pass it on.
    for (const QString& entry :
         {QStringLiteral("/Foo.app"), QStringLiteral("/Foo.app/Contents"),
          QStringLiteral("/Foo.app/Contents/Info.plist"), QStringLiteral("/Foo.app/Contents/MacOS/app")}) {
        const QByteArray path = QFile::encodeName(out + entry);
        // With a null buffer and size 0, the call asks only for the attribute's length; a negative
        // result means that there is none to read. The l variant looks at the entry itself and
        // does not follow a link.
        EXPECT_LT(::lgetxattr(path.constData(), "system.posix_acl_access", nullptr, 0), 0) << entry.toStdString();
        EXPECT_LT(::lgetxattr(path.constData(), "system.posix_acl_default", nullptr, 0), 0) << entry.toStdString();
    }
    EXPECT_TRUE(log.has(QStringLiteral("[acl] 접근 제어 목록 제거: ")));
}
#endif

// The workers create files side by side; the process umask must survive it (libarchive
// sets it to 0 for a moment on every entry) and nothing may come out world-writable.
TEST(ExtractZip, ParallelWorkersKeepTheUmask) {
    ScratchDir dir;
    // Spreads 400 files over 40 folders, ten in each: d0 gets f0, f40 and so on up to f360. Many
    // small entries mean many file creations close together, which is when a umask changed for a
    // moment would be picked up by another worker.
    for (int i = 0; i < 400; ++i)
        writeFile(dir.file(QStringLiteral("src/Many.app/Contents/d%1/f%2").arg(i % 40).arg(i)), QByteArray::number(i));
    const QString zip = dir.file(QStringLiteral("many.zip"));
    makeZip(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Many.app")});
    // umask() sets the new value and returns the old one, which is kept so that later tests in
    // this process get it back.
    const mode_t before = ::umask(022);
    // A race may not show in a single run, so the extraction is repeated, each time into a new
    // folder.
    for (int round = 0; round < 5; ++round) {
        runTask(extractZip(zip, dir.file(QStringLiteral("out%1").arg(round)), never));
        // The mask is read by setting it, so the call passes the expected value: it reports what
        // the workers left and also resets it for the next round. Had one left it at 0, now would
        // be 0.
        const mode_t now = ::umask(022);
        EXPECT_EQ(now, mode_t(022)) << "round " << round;
    }
    ::umask(before);
    QDirIterator it(dir.file(QStringLiteral("out0")), QDir::AllEntries | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // lstat() reports on each entry itself, so the mode is never that of a link's target.
        struct stat info {};
        ::lstat(QFile::encodeName(it.next()).constData(), &info);
        EXPECT_EQ(info.st_mode & S_IWOTH, 0u) << it.filePath().toStdString();
    }
}

TEST(ExtractZip, CancellationStopsTheToolMidway) {
    ScratchDir dir;
    // 64 << 20 is 67,108,864 bytes, enough that the extraction is still writing when the request
    // arrives. The buffer starts uninitialized because the loop below assigns each byte.
    QByteArray noise(64 << 20, Qt::Uninitialized);
    quint32 x = 99;
    // A fixed seed gives the same noise in every run, and noise barely compresses, so the work
    // stays long. The unsigned product wraps modulo 2^32, and the top byte is taken because the
    // low bits of such a generator repeat quickly. The first step yields 1178692198, whose top
    // byte is 70.
    for (char& c : noise) c = char((x = x * 1664525u + 1013904223u) >> 24);
    writeFile(dir.file(QStringLiteral("src/Big.app/Contents/data.bin")), noise);
    const QString zip = dir.file(QStringLiteral("big.zip"));
    makeZip(zip, dir.file(QStringLiteral("src")), {QStringLiteral("Big.app")});
    // A separate object, since never is shared by the other tests and must stay unrequested.
    Cancellation cancellation;
    // Fires at the extraction's first wait, while its workers write.
    QTimer::singleShot(0, &cancellation, &Cancellation::request);
    // The timer needs a running event loop, so the request cannot come before runTask starts
    // waiting. The 20 seconds bound the wait if the request were ignored, and the expected type
    // keeps a cancelled run distinct from a damaged archive.
    EXPECT_THROW(runTask(extractZip(zip, dir.file(QStringLiteral("out")), cancellation), std::chrono::seconds(20)),
                 CancelledFailure);
    // A partly written file may remain, and a file that was not created counts as size 0; only a
    // complete one shows that the work ran on to its end.
    EXPECT_LT(QFileInfo(dir.file(QStringLiteral("out/Big.app/Contents/data.bin"))).size(), noise.size())
        << "stopped before the end";
}

}  // namespace
