// Updates by delta: which indexes a delta follows, how fetches are grouped, how installed
// files are found by content, and runInstall in this process updating an installed bundle
// from a scripted HTTPS server that serves the archive and its file index.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <atomic>
#include <thread>

#include "delta/delta_plan.h"
#include "net/http_client.h"
#include "pipeline/installer.h"
#include "place/install_lock.h"
#include "publish/patch_maker.h"
#include "publish/signing_key.h"
#include "release/file_index.h"
#include "release/manifest.h"
#include "release/release_signature.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/worker_pool.h"
#include "stage/archive.h"
#include "support/async.h"
#include "support/install_fixture.h"
#include "support/log_tail.h"
#include "support/loop_checker.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "support/target.h"
#include "transfer/byte_ranges.h"

using namespace vantle;
using namespace vantle::test;

namespace {

using Kind = FileIndexEntry::Kind;

// "d PATH", "f PATH" or "l PATH>TARGET".
FileIndex indexOf(const std::vector<const char*>& lines) {
    // Turns the short notation into index entries. "l Corvane.app/L>/etc" becomes a link with path
    // Corvane.app/L and target /etc. Sizes, digests and offsets keep their defaults, so an index
    // made here is only good for checks on kinds, paths and targets.
    FileIndex index;
    for (const char* line : lines) {
        const QString text = QString::fromUtf8(line);
        FileIndexEntry entry;
        // The first letter alone decides the kind. Whatever is neither d nor l counts as a file,
        // so a mistyped letter in a row makes a file entry rather than an error.
        entry.kind = text[0] == QLatin1Char('d') ? Kind::folder : text[0] == QLatin1Char('l') ? Kind::link : Kind::file;
        // Skips the letter and its space, then keeps what precedes the first '>'. A path without
        // '>' is kept whole.
        entry.path = text.mid(2).section(QLatin1Char('>'), 0, 0);
        // Empty for files and folders, whose lines hold no '>'.
        entry.linkTarget = text.section(QLatin1Char('>'), 1);
        index.entries.push_back(entry);
    }
    return index;
}

// One row of the table: the name becomes the suffix of the test's name, so it must be unique and
// made of letters and digits.
struct IndexCase {
    const char* name;
    std::vector<const char*> lines;
    std::optional<DeltaFallbackReason> refusal;  // absent when the delta follows it
};

class DeltaIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(DeltaIndex, FollowsOnlyWhatTheExtractionWritesTheSameWay) {
    // One body serves both outcomes: without a refusal the index must yield the bundle's name, and
    // a DeltaFallback thrown there would escape and fail the test.
    const FileIndex index = indexOf(GetParam().lines);
    if (!GetParam().refusal) {
        EXPECT_EQ(deltaBundleName(index), QStringLiteral("Corvane.app"));
        return;
    }
    // Caught by hand rather than with EXPECT_THROW, because the type alone does not tell one
    // refusal from another: the reason is compared too.
    try {
        deltaBundleName(index);
        // Reached only when nothing was thrown, which would mean the delta followed an index it
        // must refuse.
        ADD_FAILURE() << "followed";
    } catch (const DeltaFallback& fallback) {
        EXPECT_EQ(fallback.reason(), *GetParam().refusal) << fallback.text().toStdString();
    }
}

// The reason shared by every refused row but Empty, which has a reason of its own.
constexpr DeltaFallbackReason kUnusable = DeltaFallbackReason::indexEntryUnusable;

// Some rows come in pairs that mark a boundary. Two files whose names differ only in case are
// refused, while two folders that do so are followed. A file whose parent folders are not listed
// is followed, and UnderAFileListedLater puts the child before its parent, so the check cannot
// depend on the order of the entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaIndex,
    ::testing::Values(
        IndexCase{"Bundle",
                  {"d Corvane.app", "d Corvane.app/Contents", "f Corvane.app/Contents/Info.plist",
                   "l Corvane.app/Contents/Current>A"},
                  std::nullopt},
        IndexCase{"FoldersImplied", {"f Corvane.app/Contents/Info.plist"}, std::nullopt},
        IndexCase{"Absolute", {"f /etc/passwd"}, kUnusable}, IndexCase{"Climbs", {"f Corvane.app/../x"}, kUnusable},
        IndexCase{"Dot", {"f Corvane.app/./x"}, kUnusable},
        IndexCase{"InlineMetadata", {"f Corvane.app/Contents/._Info.plist"}, kUnusable},
        IndexCase{"SequesteredMetadata", {"f Corvane.app/a", "f __MACOSX/Corvane.app/._a"}, kUnusable},
        IndexCase{"SecondBundle", {"f Corvane.app/a", "f Other.app/b"}, kUnusable},
        IndexCase{"NotABundle", {"f Corvane/a"}, kUnusable}, IndexCase{"FileAtTheTop", {"f Corvane.app"}, kUnusable},
        IndexCase{"Twice", {"f Corvane.app/a", "f Corvane.app/a"}, kUnusable},
        // One file on macOS's volumes, as the extraction compares names.
        IndexCase{"TwiceInAnotherCase", {"f Corvane.app/a", "f Corvane.app/A"}, kUnusable},
        IndexCase{"TwiceInAnotherUnicodeForm", {"f Corvane.app/caf\u00e9", "f Corvane.app/cafe\u0301"}, kUnusable},
        IndexCase{"FolderInAnotherCase", {"d Corvane.app/a", "d Corvane.app/A"}, std::nullopt},
        IndexCase{"UnderALink", {"l Corvane.app/L>/etc", "f Corvane.app/L/passwd"}, kUnusable},
        IndexCase{"UnderAFileListedLater", {"f Corvane.app/a/b", "f Corvane.app/a"}, kUnusable},
        IndexCase{"Empty", {}, DeltaFallbackReason::indexEmpty}),
    [](const auto& info) { return std::string(info.param.name); });

// Offsets and lengths in the archive go in, and the merged ranges come out as pairs of start and
// length, in the order in which they are expected.
struct RangeCase {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> data;  // each entry's offset and stored length
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
};

class DeltaRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(DeltaRanges, MergeNeighboursOnlyWithinTheGapAndTheLength) {
    std::vector<FileAction> actions;
    std::vector<std::size_t> wanted;
    for (const auto& [offset, stored] : GetParam().data) {
        // Taken before the action is added, so the number pushed is the position the new action is
        // about to get. Here the entry number equals that position as well.
        wanted.push_back(actions.size());
        actions.push_back({FileAction::Kind::fetch, actions.size(), QString(), offset, stored});
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    std::size_t covered = 0;
    // Ranges name their entries by position in the actions, which is why the checks below can look
    // up actions[i] directly.
    for (const ByteRange& range : mergeRanges(actions, wanted, kDeltaMergeGap, kDeltaMaxRange)) {
        got.emplace_back(range.start, range.length);
        // Adding up the entries of every range shows a lost or doubled one: a lost entry makes the
        // sum smaller than wanted.size(), a doubled one makes it larger. The ranges' bounds alone
        // would not show either.
        covered += range.entries.size();
        for (const std::size_t i : range.entries) {
            // An entry must lie wholly inside the range that claims it, or its bytes could not be
            // cut out of what was fetched.
            EXPECT_GE(actions[i].offset, range.start);
            EXPECT_LE(actions[i].offset + actions[i].length, range.start + range.length);
        }
    }
    EXPECT_EQ(got, GetParam().ranges);
    EXPECT_EQ(covered, wanted.size());
}

// Short names for the table, whose rows sit right on the limits. A gap of exactly kGap is merged
// and one byte more is not. Joining kMax - 10 and 20 bytes would give kMax + 10, so they stay two
// ranges. An entry of 2 * kMax is neither split nor joined to its neighbours, since the length
// limits merging and not a single entry.
constexpr std::int64_t kGap = kDeltaMergeGap, kMax = kDeltaMaxRange;

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaRanges,
    ::testing::Values(RangeCase{"Adjacent", {{0, 100}, {100, 50}}, {{0, 150}}},
                      RangeCase{"GapWithinTheLimit", {{0, 100}, {100 + kGap, 10}}, {{0, 110 + kGap}}},
                      RangeCase{"GapPastTheLimit", {{0, 100}, {101 + kGap, 10}}, {{0, 100}, {101 + kGap, 10}}},
                      RangeCase{"SortedByOffset", {{5000, 10}, {0, 10}}, {{0, 5010}}},
                      RangeCase{"MergedRangeStaysWithinTheLength",
                                {{0, kMax - 10}, {kMax - 10, 20}},
                                {{0, kMax - 10}, {kMax - 10, 20}}},
                      RangeCase{"LongEntryAlone",
                                {{0, 10}, {10, 2 * kMax}, {10 + 2 * kMax, 10}},
                                {{0, 10}, {10, 2 * kMax}, {10 + 2 * kMax, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Over a measured line, ranges closer than what a round trip costs are fetched as one:
// more so the fewer requests share the line; never past the length a range may have.
TEST(RangesByTheLine, MergeWhereARoundTripCostsMoreThanTheGap) {
    using std::chrono::milliseconds;
    // A round trip of 50 ms at 50e6 bytes a second is worth 2,500,000 bytes. Shared by 64 streams
    // that is 39,062.5, cut to 39,062; shared by 8 it is 312,500.
    const LineEstimate line50{milliseconds(50), 50e6};
    EXPECT_EQ(worthwhileGap(line50, 64), 39'062) << "64 streams share the round trip";
    EXPECT_EQ(worthwhileGap(line50, 8), 312'500);
    // Without a measured rate the cost of a round trip cannot be put in bytes, so there is no gap
    // to give, with or without a round trip time.
    EXPECT_EQ(worthwhileGap(LineEstimate{milliseconds(50), std::nullopt}, 8), std::nullopt);
    EXPECT_EQ(worthwhileGap(LineEstimate{}, 8), std::nullopt);

    // The gaps between these ranges are 300,000 bytes (100 to 300,100), 399,850 bytes (300,150 to
    // 700,000) and none (700,010 to 700,010). The three merges below differ only in which of these
    // gaps they may close.
    const std::vector<ByteRange> ranges{{0, 100, {0}}, {300'100, 50, {1, 2}}, {700'000, 10, {3}}, {700'010, 5, {4}}};
    // Keeps the start and length of each range, so the expected values stay short; the entries are
    // compared on their own where they matter.
    const auto spans = [](const std::vector<ByteRange>& merged) {
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        for (const ByteRange& range : merged) got.emplace_back(range.start, range.length);
        return got;
    };
    // A gap of 312,500 closes the first and the last distance but not the middle one, leaving 0 to
    // 300,150 and 700,000 to 700,015.
    const std::vector<ByteRange> wide = mergeNeighbours(ranges, 312'500, kDeltaMaxRange);
    EXPECT_EQ(spans(wide), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 300'150}, {700'000, 15}}));
    // A merged range takes over the entries of both parts, in order. Were they dropped, the bytes
    // would be fetched but belong to no file.
    EXPECT_EQ(wide.front().entries, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(wide.back().entries, (std::vector<std::size_t>{3, 4}));
    // The distance of 300,000 is now too wide, so only the two ranges that touch become one.
    EXPECT_EQ(spans(mergeNeighbours(ranges, 39'062, kDeltaMaxRange)),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 100}, {300'100, 50}, {700'000, 15}}));
    // The gap would allow the first merge again, but the result would be 300,150 bytes long and
    // the limit is 300,000.
    EXPECT_EQ(spans(mergeNeighbours(ranges, 312'500, 300'000)),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 100}, {300'100, 50}, {700'000, 15}}))
        << "no merged range past the length";
}

// Installed files are found by content wherever they are, never through a link, and the
// entry's own path is preferred among copies.
// Many ranges in flight: as streams of one HTTP/2 connection where the server speaks it,
// else over several HTTP/1.1 connections (no more than eight); each range's bytes exact.
TEST(RangesInFlight, FillTheLineOnEitherProtocol) {
    // The same fetch runs against two servers: nginx, whose access log shows the protocol, and a
    // scripted one that counts how many requests it has open at once.
    ScratchDir dir;
    const QByteArray object = noise(2'000'000, 77);
    writeFile(dir.file(QStringLiteral("bucket/a.zip")), object);
    std::vector<ByteRange> ranges;
    // Starts lie 40,000 bytes apart, and the condition keeps each range inside the object, so none
    // comes back short. With 2,000,000 bytes the last start is 1,960,000, which makes 50 ranges.
    for (std::int64_t start = 0; start + 16'384 <= object.size(); start += 40'000)
        ranges.push_back({start, 16'384, {}});
    const auto fetchAll = [&](const QString& url) {
        // A folder for each call, so that the second server's run finds nothing left by the first.
        ScratchDir scratch;
        const int fd = ::open(QFile::encodeName(scratch.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        NetworkSettings network = testTarget().network;
        network.connectTimeout = std::chrono::seconds(30);  // eight handshakes at once on a loaded machine
        HttpSession session(network);
        // Never requested here; the fetch needs a token to read.
        Cancellation halt;
        std::atomic<int> exact{0};  // ranges are handed over on pool threads, several at once
        const RangeFetch fetch{url, object.size(), scratch.path(), fd};
        const int requests = runTask(fetchRanges(
            session, fetch, ranges,
            [&](const ByteRange& range, int file) {
                // The file handed over holds this range alone from its own offset 0, so it is read
                // from 0 while the object is cut at range.start. Matches are only counted here,
                // and the count is checked once the fetch has ended.
                QByteArray got(range.length, '\0');
                if (::pread(file, got.data(), size_t(got.size()), 0) == got.size() &&
                    got == object.mid(range.start, range.length))
                    ++exact;
            },
            {}, halt));
        ::close(fd);
        // One request for each range: none was repeated, and none was joined with another on the
        // way.
        EXPECT_EQ(requests, int(ranges.size()));
        EXPECT_EQ(exact.load(), int(ranges.size()));
    };

    NginxBucket nginx(dir.file(QStringLiteral("bucket")));
    fetchAll(nginx.baseUrl() + QStringLiteral("/a.zip"));
    const QByteArray access = readFile(nginx.accessLog());
    // The pattern ties protocol and status together, so a range answered over HTTP/1.1, or with
    // the whole object and status 200, would be missing from the count.
    EXPECT_EQ(access.count("HTTP/2.0\" 206"), qsizetype(ranges.size())) << access.toStdString();

    // Declared before the server, whose handler holds a reference to it, and therefore destroyed
    // after it.
    ObjectOrigin origin{object};
    FaultServer plain([&origin](const FaultRequest& request) {
        FaultResponse answer = origin.answer(request);
        answer.chunkSize = 4096;  // slow enough for the requests to overlap
        answer.chunkDelayMs = 5;
        return answer;
    });
    fetchAll(plain.url(QStringLiteral("/a.zip")));
    // Three or more at once prove that requests overlap, and eight is the most that may be open on
    // a server without HTTP/2.
    EXPECT_GT(plain.mostAtOnce(), 2) << "ranges side by side";
    EXPECT_LE(plain.mostAtOnce(), 8);
}

// The bundle is arranged so that each way of finding a file, or of not finding it, occurs once.
// The planner's choice is then read from the kind of each action.
TEST(DeltaPlanning, FindsInstalledFilesByContent) {
    ScratchDir dir;
    const QString bundle = dir.file(QStringLiteral("Corvane.app"));
    writeFile(bundle + QStringLiteral("/a"), noise(1000, 1));
    writeFile(bundle + QStringLiteral("/moved/c"), noise(1000, 3));
    writeFile(bundle + QStringLiteral("/d"), noise(1000, 40));  // changed locally
    // Holds exactly the bytes the release wants for e. A search that followed the link would find
    // a match and reuse it, so the test can tell the difference.
    writeFile(dir.file(QStringLiteral("outside")), noise(1000, 5));
    ASSERT_EQ(::symlink(QFile::encodeName(dir.file(QStringLiteral("outside"))).constData(),
                        QFile::encodeName(bundle + QStringLiteral("/e")).constData()),
              0);
    FileIndex index;
    // Appends an entry for the given bytes. Offsets are 100,000 apart, and the stored length
    // equals the size, as for an entry kept uncompressed in the archive.
    const auto file = [&](const char* path, const QByteArray& bytes) {
        FileIndexEntry entry;
        entry.path = QStringLiteral("Corvane.app/") + QString::fromUtf8(path);
        entry.size = bytes.size();
        entry.sha256 = sha256Hex(bytes);
        entry.offset = std::int64_t(index.entries.size()) * 100'000;
        entry.stored = bytes.size();
        index.entries.push_back(entry);
    };
    // The order of these calls gives the entry numbers used below: a is 0, c is 1, d is 2,
    // copy-of-a is 3, e is 4 and empty is 5.
    file("a", noise(1000, 1));
    file("c", noise(1000, 3));  // renamed from moved/c
    file("d", noise(1000, 4));  // the release's d
    file("copy-of-a", noise(1000, 1));
    file("e", noise(1000, 5));  // only behind a link that leaves the bundle
    file("empty", QByteArray());

    Cancellation cancellation;
    const DeltaPlan plan = runTask(planDelta(index, bundle, cancellation));
    // Entry number to the path inside the bundle that its bytes are taken from. The prefix cut off
    // is the bundle's path and one slash.
    QMap<std::size_t, QString> reused;
    std::vector<std::size_t> fetched;
    for (const FileAction& action : plan.actions) {
        if (action.kind == FileAction::Kind::reuse) reused.insert(action.entry, action.source.mid(bundle.size() + 1));
        if (action.kind == FileAction::Kind::fetch) fetched.push_back(action.entry);
    }
    // One installed file may serve several entries: both 0 and 3 take their bytes from a. Entry 5
    // is in neither list, since an empty file needs no source and no request.
    EXPECT_EQ(reused, (QMap<std::size_t, QString>{
                          {0, QStringLiteral("a")}, {1, QStringLiteral("moved/c")}, {3, QStringLiteral("a")}}));
    EXPECT_EQ(fetched, (std::vector<std::size_t>{2, 4}));
    // Entries 2 and 4 start at 200,000 and 400,000. The 199,000 bytes between them are too many to
    // fetch along, so two ranges of 1,000 bytes remain.
    EXPECT_EQ(plan.ranges.size(), 2u);
    EXPECT_EQ(plan.rangeBytes, 2000);
}

// Every job runs once and the await always ends, also when the first thread is done
// before the last has started; the first failure comes out, and so does a cancellation.
TEST(ParallelJobs, RunEveryJobOnceAndEnd) {
    // One token serves all three parts of this test. It is requested only before the last, because
    // a requested token would make the earlier runs end as cancelled.
    Cancellation cancellation;
    for (int round = 0; round < 300; ++round) {
        // Counts go through 0 to 4, sixty rounds each. Zero checks that an await with no jobs ends
        // as well, and the small counts make it likely that one thread finishes before another has
        // begun.
        const std::size_t count = std::size_t(round % 5);
        // Jobs run on pool threads, hence atomic counters, one for each job. A value of 0 would be
        // a job that was skipped and 2 one that ran twice.
        std::vector<std::atomic<int>> runs(count);
        runTask(runParallel(
                    count, [&runs](std::size_t i) { ++runs[i]; }, cancellation),
                std::chrono::seconds(10));
        for (const std::atomic<int>& n : runs) ASSERT_EQ(n.load(), 1) << "round " << round;
    }
    std::atomic<int> ran{0};
    EXPECT_THROW(runTask(runParallel(
                     1000,
                     [&ran](std::size_t i) {
                         // Counted before the throw, so the failing job is included. Job 3 throws
                         // without sleeping, while the sleep of the others keeps the run long: on
                         // at most four threads a thousand of them need about 250 ms, so the
                         // failure comes while most have not begun.
                         ++ran;
                         if (i == 3) throw DeltaFallback(DeltaFallbackReason::failure, QStringLiteral("job 3"));
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     cancellation)),
                 DeltaFallback);
    EXPECT_LT(ran.load(), 1000) << "the rest are skipped";
    cancellation.request();
    // The jobs do nothing and cannot fail, so the exception can only come from the token, which
    // was requested before the run started.
    EXPECT_THROW(runTask(runParallel(
                     10, [](std::size_t) {}, cancellation)),
                 CancelledFailure);
}

// --- runInstall updating by delta ---

QString resource(const QString& bundle, int i) {
    // The number is padded to two digits: 3 gives r03.bin and 99 gives r99.bin. Log lines and
    // index paths in the tests rely on this form.
    return bundle + QStringLiteral("/Contents/Resources/r%1.bin").arg(i, 2, 10, QLatin1Char('0'));
}

// SetUp builds both releases, the archive, its index and the installed bundle. The server then
// answers from the members below at the time of each request, and the manifest is built anew each
// time. A test therefore changes members between SetUp and install(), or between two installs, and
// the next run sees the change.
class DeltaUpdate : public InstallFixture {
public:  // the cases' arrangements set the bucket's state
    // 1.0.0 is installed; 2.0.0 changes a resource, removes one, adds one, moves one and
    // makes one executable; the version changes Info.plist. A framework's links stay.
    void SetUp() override {
        const QString v1 = work.file(QStringLiteral("v1/Corvane.app"));
        makeBundle(v1, QStringLiteral("1.0.0"), QStringLiteral("Corvane"));
        // Every resource gets a seed of its own, so no two files share their bytes and a match by
        // content can only mean the intended file.
        for (int i = 0; i < 16; ++i) writeFile(resource(v1, i), noise(16 * 1024, quint32(i + 1)));
        const QString kit = v1 + QStringLiteral("/Contents/Frameworks/Kit.framework");
        writeFile(kit + QStringLiteral("/Versions/A/Kit"), noise(8 * 1024, 99));
        ASSERT_EQ(::symlink("A", QFile::encodeName(kit + QStringLiteral("/Versions/Current")).constData()), 0);
        ASSERT_EQ(::symlink("Versions/Current/Kit", QFile::encodeName(kit + QStringLiteral("/Kit")).constData()), 0);

        // Copies with links and modes kept, so that 2.0.0 differs from 1.0.0 only by the changes
        // made below.
        ASSERT_EQ(run(QStringLiteral("cp"),
                      {QStringLiteral("-a"), work.file(QStringLiteral("v1")), work.file(QStringLiteral("v2"))}),
                  0);
        const QString v2 = work.file(QStringLiteral("v2/Corvane.app"));
        writeFile(v2 + QStringLiteral("/Contents/Info.plist"),
                  plistWithVersion(QStringLiteral("2.0.0"), QStringLiteral("Corvane")).toUtf8());
        writeFile(resource(v2, 3), noise(16 * 1024, 1003));
        QFile::remove(resource(v2, 7));
        writeFile(resource(v2, 99), noise(16 * 1024, 1099));
        // The folder must exist first, as a rename does not create it. The bytes stay the same, so
        // a delta should find this file under its old path and not fetch it.
        QDir().mkpath(v2 + QStringLiteral("/Contents/Resources/moved"));
        QFile::rename(resource(v2, 5), v2 + QStringLiteral("/Contents/Resources/moved/r05.bin"));
        ::chmod(QFile::encodeName(resource(v2, 1)).constData(), 0755);
        makeZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("v2")), {QStringLiteral("Corvane.app")});
        archive = readFile(work.file(QStringLiteral("a.zip")));
        index = buildFileIndex(work.file(QStringLiteral("a.zip"))).toText();
        // Kept apart from index: that one stays what the publisher wrote and signed, while a test
        // may change what the server hands out.
        servedIndex = index;

        // The tree the archive's own extraction makes: what every road must end with.
        runTask(extractZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("fresh")), cancellation));
        expected = treeListing(work.file(QStringLiteral("fresh/Corvane.app")));

        QDir().mkpath(root);
        // The destination does not exist yet, so cp makes the copy under that very name. If it
        // existed, the bundle would end up inside it.
        ASSERT_EQ(run(QStringLiteral("cp"), {QStringLiteral("-a"), v1, installed()}), 0);
    }

    QString installed() const { return root + QStringLiteral("/Corvane.app"); }

    // The order of steps matters. The asset is filled in as the publisher knows it, beforeSigning
    // adds values that the signatures shall cover, and then it is signed. Only after that are the
    // index digest replaced and the JSON changed, as someone able to write to the bucket could do.
    QByteArray manifestBody() const {
        AppManifest manifest;
        manifest.id = QStringLiteral("corvane");
        manifest.name = QStringLiteral("Corvane");
        manifest.latestVersion = QStringLiteral("2.0.0");
        PlatformAsset asset;
        asset.url = server.url(QStringLiteral("/bucket/a.zip"));
        asset.sha256 = sha256Hex(archive);
        asset.size = archive.size();
        asset.indexUrl = server.url(QStringLiteral("/bucket/a.zip.index"));
        // Signed by the publisher over the index it wrote, whatever the bucket serves later.
        asset.indexSha256 = sha256Hex(index);
        // Remains the length of the publisher's index even when the server sends a longer one,
        // which is what IndexLongerThanGiven depends on.
        asset.indexSize = index.size();
        if (beforeSigning) beforeSigning(asset);
        // Builds without a key get no signatures at all, so their checks rest on the digests
        // alone.
        if (!target.releasePublicKeys.isEmpty()) publish::signAsset(key(), manifest, QStringLiteral("macos"), asset);
        // By default the listed digest follows the served index, so a changed index still passes
        // the digest check and has to be caught by a later one. Setting listedIndexDigest makes
        // the digest check itself fail. With nothing changed, this is the same value that was
        // signed.
        asset.indexSha256 = listedIndexDigest.isEmpty() ? sha256Hex(servedIndex) : listedIndexDigest;
        manifest.platforms.emplace_back(QStringLiteral("macos"), asset);
        Json json = manifest.toJson();
        if (tamper) tamper(json["platforms"]["macos"]);
        return QByteArray::fromStdString(json.dump());
    }

    // Called for each request the server gets. The manifest is matched by its beginning, the rest
    // by the exact target, so the index is never taken for the archive.
    FaultResponse respond(const FaultRequest& request) override {
        if (request.target.startsWith("/bucket/corvane/manifest.macos.json")) return FaultResponse{200, manifestBody()};
        if (request.target == "/bucket/a.zip.index") return FaultResponse{200, servedIndex};
        if (request.target == "/bucket/b.zip") return FaultResponse{200, previousArchive};
        if (request.target == "/bucket/a.zip") {
            // The archive goes through origin because it answers ranges and counts the bytes it
            // served. The body is set at each request, so it follows a test that replaces the
            // archive.
            origin.body = archive;
            return origin.answer(request);
        }
        return FaultResponse{404, "no"};
    }

    // One key for the whole process, made on first use, so that the target's public key and the
    // signatures in the manifest agree across tests. The folder is declared first, since the key
    // is generated in it.
    static const publish::SigningKey& key() {
        static ScratchDir dir;
        static const publish::SigningKey key(publish::generateSigningKey(dir.path()).path);
        return key;
    }

    // Remembers the largest total any progress event gave, so a test can tell whether progress was
    // measured against the ranges or against the whole archive.
    void observe(const InstallProgress& event) override {
        if (event.stage == InstallStage::downloading && event.download && event.download->total)
            largestTotal = std::max(largestTotal, *event.download->total);
    }

    // The archive requests made, and how many of them asked for a range.
    std::pair<int, int> archiveRequests() const {
        // Only the archive's exact target counts here; its index, the patches and the previous
        // release have targets of their own. The second number is never above the first.
        int all = 0, ranged = 0;
        for (const FaultRequest& request : server.requests()) {
            if (request.target != "/bucket/a.zip") continue;
            ++all;
            ranged += !request.header("Range").isEmpty();
        }
        return {all, ranged};
    }

    bool logHas(const QString& start) const { return log.has(start); }
    QString logText() const { return log.entries().join(QLatin1Char('\n')); }

    // What is under the root besides its lock file.
    QStringList rootEntries() const {
        // Hidden entries are listed too, so that a leftover whose name begins with a dot is seen.
        // The lock file is taken out because it stays after a run.
        QStringList entries = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        entries.removeAll(QFileInfo(installRootLockPath(root)).fileName());
        return entries;
    }

    // An index whose entry for path claims other content.
    QByteArray withEntryDigestChanged(const QByteArray& text, const QString& path) const {
        // Parses and rewrites the index, so the result is well formed and still names the same
        // archive; only the digest of one entry is wrong. A path the index does not hold leaves
        // the content unchanged.
        FileIndex changed = FileIndex::parse(text);
        for (FileIndexEntry& entry : changed.entries)
            if (entry.path == path) entry.sha256 = sha256Hex(QByteArray("not what the archive holds"));
        return changed.toText();
    }

    QByteArray archive;
    QByteArray index;
    QByteArray servedIndex;
    QString listedIndexDigest;  // the manifest's indexSha256 when not the served index's
    // Runs on the finished JSON after signing, so what it changes is not covered by the
    // signatures. Use beforeSigning for values that should be.
    std::function<void(Json& asset)> tamper;
    std::function<void(PlatformAsset& asset)> beforeSigning;  // values the publisher would sign
    QByteArray previousArchive;                               // served as /bucket/b.zip
    // Made by extracting the archive and not by listing the v2 folder, so a delta is measured
    // against what a fresh install would leave.
    QMap<QString, QString> expected;
    std::int64_t largestTotal = 0;
    LogTail log;
};

// What the user may have done to the installed bundle; each file that no longer holds its
// release's bytes is fetched, and the result is the release exactly.
struct LocalChange {
    const char* name;
    // May be null, which means the bundle is left as installed.
    std::function<void(const QString& bundle)> change;
    int fetched;  // Info.plist, r03 and r99 change with the release
};

// The parameter comes from WithParamInterface, since the base class is already a test fixture and
// TestWithParam would bring in a second one.
class DeltaRoad : public DeltaUpdate, public ::testing::WithParamInterface<LocalChange> {};

TEST_P(DeltaRoad, FetchesOnlyWhatIsMissingAndBuildsTheReleaseExactly) {
    if (GetParam().change) GetParam().change(installed());
    // Made right before the install, so that the time SetUp spends does not count as a gap in the
    // loop.
    const LoopChecker loop;
    const InstallResult result = install();
    EXPECT_LE(loop.longestGap(), LoopChecker::kBound) << "the window kept drawing while the tree was built";
    EXPECT_EQ(result.road, InstallRoad::delta) << logText().toStdString();
    EXPECT_EQ(result.deltaFallback, DeltaFallbackReason::none);
    EXPECT_EQ(treeListing(installed()), expected);
    // The release has nineteen files: sixteen resources, Kit, Info.plist and one more that
    // makeBundle writes. With an untouched bundle the line says 19 files, 16 from the installed
    // bundle and 3 from the archive.
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 파일 %1개 중 %2개는 설치된 번들에서, %3개는 아카이브에서")
                           .arg(19)
                           .arg(19 - GetParam().fetched)
                           .arg(GetParam().fetched)))
        << logText().toStdString();
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 트리 확인: 파일 목록과 같음")));
    const auto [all, ranged] = archiveRequests();
    EXPECT_EQ(all, ranged) << "the archive is only asked for by range";
    // The bytes the server really sent, not what the run reports, must be less than half of the
    // archive.
    EXPECT_LT(origin.served * 2, archive.size()) << origin.served << " of " << archive.size();
    EXPECT_GT(largestTotal, 0);
    EXPECT_LT(largestTotal * 2, archive.size()) << "progress counts the bytes to fetch, not the archive";
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")}) << "no staging left";
}

// A count of 4 is the three files that change with the release plus the one damaged here. The
// extra user file keeps the count at 3, and because the result must equal the release's tree, it
// is gone afterwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaRoad,
    ::testing::Values(
        LocalChange{"AsInstalled", nullptr, 3},
        LocalChange{"LocallyModifiedFile",
                    [](const QString& bundle) { writeFile(resource(bundle, 10), noise(16 * 1024, 4242)); }, 4},
        LocalChange{"InstalledFileRemoved", [](const QString& bundle) { QFile::remove(resource(bundle, 12)); }, 4},
        LocalChange{"InstalledFileReplacedByALink",
                    [](const QString& bundle) {
                        QFile::remove(resource(bundle, 14));
                        // The link leads to a readable file with other bytes. Taking r15.bin
                        // through it would put wrong content into r14.bin, so the entry must be
                        // fetched.
                        ASSERT_EQ(::symlink("r15.bin", QFile::encodeName(resource(bundle, 14)).constData()), 0);
                    },
                    4},
        // Never waited on: a pipe is neither hashed nor copied, its file is fetched.
        LocalChange{"InstalledFileReplacedByAPipe",
                    [](const QString& bundle) {
                        QFile::remove(resource(bundle, 13));
                        // Opening a pipe for reading blocks until someone opens it for writing,
                        // and here nobody does. A run that opened it in the plain way would hang
                        // instead of failing.
                        ASSERT_EQ(::mkfifo(QFile::encodeName(resource(bundle, 13)).constData(), 0644), 0);
                    },
                    4},
        LocalChange{"ExtraFilesInTheInstalledBundle",
                    [](const QString& bundle) {
                        writeFile(bundle + QStringLiteral("/Contents/Resources/user-notes.txt"), "mine");
                    },
                    3}),
    [](const auto& info) { return std::string(info.param.name); });

// Every doubt ends on the whole archive in the same run, with the release exactly, the
// reason's code in the result and its words in the log.
struct Doubt {
    // The code is compared with the result and the reason with the log. The reason may stop before
    // a part that varies, such as the length in "파일 목록이 주어진 길이 (", because only the start of the
    // log line is matched.
    const char* name;
    bool signedBuild;
    std::function<void(DeltaUpdate& test)> arrange;
    DeltaFallbackReason code;
    const char* reason;
    int rangedRequests;  // at most this many ranges asked before giving up
};

class DeltaFallsBack : public DeltaUpdate, public ::testing::WithParamInterface<Doubt> {
public:
    // The key is set before the row's own change, so both are in place when the install asks for
    // the manifest.
    void arrange() {
        if (GetParam().signedBuild) target.releasePublicKeys = {key().publicKey()};
        GetParam().arrange(*this);
    }
};

TEST_P(DeltaFallsBack, ToTheWholeArchiveInTheSameRun) {
    arrange();
    const InstallResult result = install();
    EXPECT_EQ(result.road, InstallRoad::fresh);
    EXPECT_EQ(result.deltaFallback, GetParam().code);
    EXPECT_EQ(treeListing(installed()), expected);
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 부분 업데이트 안 함: ") + QString::fromUtf8(GetParam().reason)))
        << logText().toStdString();
    const auto [all, ranged] = archiveRequests();
    // An upper limit and not an exact number, since ranges are in flight side by side and the
    // first bad one may stop the others before they are sent.
    EXPECT_LE(ranged, GetParam().rangedRequests);
    // Exactly one request without a range: the fallback downloads the archive once and does not
    // start over.
    EXPECT_EQ(all - ranged, 1) << "then one whole download";
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaFallsBack,
    ::testing::Values(
        Doubt{"NoIndex", false, [](DeltaUpdate& t) { t.tamper = [](Json& asset) { asset.erase("indexUrl"); }; },
              DeltaFallbackReason::noIndex, "manifest 에 파일 목록이 없음", 0},
        Doubt{"ServerIgnoresRange", false, [](DeltaUpdate& t) { t.origin.honoursRange = false; },
              DeltaFallbackReason::wholeAnswer, "서버가 범위 요청에 전체 응답 (200) 으로 답함", 1},
        Doubt{"IndexDigestMismatch", false,
              [](DeltaUpdate& t) {
                  // The manifest lists the digest of the real index while the server sends a
                  // changed one, so the index is refused before any range is asked for.
                  t.listedIndexDigest = sha256Hex(t.index);
                  t.servedIndex = t.withEntryDigestChanged(t.index, QStringLiteral("Corvane.app/Contents/Info.plist"));
              },
              DeltaFallbackReason::indexDigestMismatch, "파일 목록 sha256 불일치", 0},
        Doubt{"TamperedIndexWithItsDigest", false,
              [](DeltaUpdate& t) {
                  // Here the listed digest matches the changed index, and a build without a key
                  // has no signature to compare with. The difference shows only when the bytes of
                  // r99.bin are fetched and hashed, which is why some ranges are allowed.
                  t.servedIndex =
                      t.withEntryDigestChanged(t.index, QStringLiteral("Corvane.app/Contents/Resources/r99.bin"));
              },
              DeltaFallbackReason::fetchedDigestMismatch,
              "받은 항목의 sha256 이 맞지 않음: Corvane.app/Contents/Resources/r99.bin", 3},
        Doubt{"TamperedIndexOfASignedRelease", true,
              [](DeltaUpdate& t) {
                  // The same change in a build with a key: the signature covers the digest of the
                  // publisher's index, so the run gives up with no range sent.
                  t.servedIndex =
                      t.withEntryDigestChanged(t.index, QStringLiteral("Corvane.app/Contents/Resources/r99.bin"));
              },
              DeltaFallbackReason::indexNotSigned, "파일 목록의 서명 (signatureV3) 이 없거나 맞지 않음", 0},
        Doubt{"SignedReleaseWithoutTheThirdSignature", true,
              [](DeltaUpdate& t) { t.tamper = [](Json& asset) { asset.erase("signatureV3"); }; },
              DeltaFallbackReason::indexNotSigned, "파일 목록의 서명 (signatureV3) 이 없거나 맞지 않음", 0},
        Doubt{"SignedReleaseWithoutTheFourthSignature", true,
              [](DeltaUpdate& t) { t.tamper = [](Json& asset) { asset.erase("signatureV4"); }; },
              DeltaFallbackReason::indexNotSigned, "파일 목록의 길이 서명 (signatureV4) 이 없거나 맞지 않음", 0},
        // Cut at the given length, before the digest could be checked.
        Doubt{"IndexLongerThanGiven", false, [](DeltaUpdate& t) { t.servedIndex = t.index + QByteArray(100'000, '#'); },
              DeltaFallbackReason::indexTooLarge, "파일 목록이 주어진 길이 (", 0},
        Doubt{"IndexOfAnotherArchive", false,
              [](DeltaUpdate& t) {
                  // The index is well formed and its digest is listed correctly; only the archive
                  // it says it describes is another one.
                  FileIndex other = FileIndex::parse(t.index);
                  other.archiveSha256 = sha256Hex(QByteArray("another archive"));
                  t.servedIndex = other.toText();
              },
              DeltaFallbackReason::indexOfAnotherArchive, "파일 목록이 이 아카이브의 것이 아님", 0},
        Doubt{"TooLittleGained", false,
              [](DeltaUpdate& t) {
                  // All sixteen installed resources get new bytes. Of the release's nineteen files
                  // only Kit and one more could still be reused, so seventeen would have to be
                  // fetched.
                  for (int i = 0; i < 16; ++i)
                      writeFile(resource(t.installed(), i), noise(16 * 1024, quint32(500 + i)));
              },
              DeltaFallbackReason::littleGain, "얻는 것이 적음: ", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A window closed while the ranges come in stops the run; the installed bundle is as it
// was and nothing of the run is left.
// An installed file the system will not let us take (EPERM, as macOS answers for a file
// flagged uchg) costs the delta, not the run: the whole archive, the release's tree.
// --- binary patches: files rebuilt from an installed file and a patch ---

// 2.0.0 also changes two resources a little, as a new build changes its programs; the
// publisher made patches against 1.0.0 (and, for a machine further behind, 0.9.0).
class PatchedUpdate : public DeltaUpdate {
public:
    // The base SetUp has already made an archive, an index and an expected tree from the v2
    // folder. Changing two files there makes all three outdated, so each is built again before the
    // patches are made.
    void SetUp() override {
        DeltaUpdate::SetUp();
        const QString v2 = work.file(QStringLiteral("v2/Corvane.app"));
        for (const int i : {2, 4}) writeFile(resource(v2, i), slightlyChanged(readFile(resource(v2, i)), "2.0.0"));
        QFile::remove(work.file(QStringLiteral("a.zip")));
        makeZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("v2")), {QStringLiteral("Corvane.app")});
        archive = readFile(work.file(QStringLiteral("a.zip")));
        index = buildFileIndex(work.file(QStringLiteral("a.zip"))).toText();
        servedIndex = index;
        // Removed so that the new extraction starts from an empty place and the expected tree
        // holds nothing of the earlier one.
        removeTree(work.file(QStringLiteral("fresh")));
        runTask(extractZip(work.file(QStringLiteral("a.zip")), work.file(QStringLiteral("fresh")), cancellation));
        expected = treeListing(work.file(QStringLiteral("fresh/Corvane.app")));
        addBase(QStringLiteral("1.0.0"), work.file(QStringLiteral("v1")));
        // Runs at each manifest request and reads patchList at that time, so a later makePatches()
        // is reflected in the digest and the size. The patch list gets a digest here; the patches
        // themselves get only their address.
        beforeSigning = [this](PlatformAsset& asset) {
            asset.patchListUrl = server.url(QStringLiteral("/bucket/a.zip.patchlist"));
            asset.patchListSha256 = sha256Hex(patchList);
            asset.patchListSize = patchList.size();
            asset.patchesUrl = server.url(QStringLiteral("/bucket/a.zip.patches"));
        };
        // Comes after addBase(), because it makes patches against whatever releases are in bases
        // at that moment.
        makePatches();
    }

    // One byte is changed in place and a text is inserted at 5,000, which shifts all that follows.
    // For "2.0.0" the text has 14 bytes, so 16,384 become 16,398. The input must be longer than
    // 5,000 bytes; it is taken by value, so the caller's copy stays as it was.
    static QByteArray slightlyChanged(QByteArray bytes, const QByteArray& build) {
        bytes[100] = char(bytes[100] ^ 0x5a);
        bytes.insert(5000, "built as " + build);
        return bytes;
    }
    // An earlier release, as the bucket keeps it: its archive and index.
    void addBase(const QString& version, const QString& folder) {
        const QString zip = work.file(QStringLiteral("base-%1.zip").arg(version));
        makeZip(zip, folder, {QStringLiteral("Corvane.app")});
        bases.push_back({version, buildFileIndex(zip), zip});
    }
    // Replaces the list and the patches together, since the list describes exactly these patches.
    // Call it again after adding a base.
    void makePatches() {
        const publish::MadePatches made =
            publish::makePatches(FileIndex::parse(index), work.file(QStringLiteral("a.zip")), bases);
        patchList = made.list.toText();
        patchOrigin.body = made.patches;
    }

    // Handles the two patch targets and leaves the rest to the base class. A refusal answers 403
    // for the patches only, so the list still arrives and the run learns of the patches before it
    // fails to get them.
    FaultResponse respond(const FaultRequest& request) override {
        if (request.target == "/bucket/a.zip.patchlist") return FaultResponse{200, patchList};
        if (request.target == "/bucket/a.zip.patches")
            return patchesRefused ? FaultResponse{403, "no"} : patchOrigin.answer(request);
        return DeltaUpdate::respond(request);
    }

    std::vector<publish::PatchBase> bases;
    QByteArray patchList;
    ObjectOrigin patchOrigin;
    bool patchesRefused = false;
};

struct PatchCase {
    const char* name;
    std::function<void(PatchedUpdate& test)> arrange;
    // Together with fetched this is 5 in every row: a file whose patch cannot be used moves from
    // one count to the other. The other 14 of the 19 files are copied from the bundle.
    int patched;
    int fetched;       // from the archive
    const char* said;  // a log line the case makes, or nullptr
};

class PatchedUpdates : public PatchedUpdate, public ::testing::WithParamInterface<PatchCase> {};

// Every case ends with the release exactly; a patch that cannot be used costs only its
// file, which comes from the archive instead.
TEST_P(PatchedUpdates, RebuildWhatTheyCanAndFetchTheRest) {
    GetParam().arrange(*this);
    const InstallResult result = install();
    EXPECT_EQ(result.road, InstallRoad::delta) << logText().toStdString();
    EXPECT_EQ(treeListing(installed()), expected);
    EXPECT_EQ(report.patched, GetParam().patched) << logText().toStdString();
    // The line's four numbers are files cloned, copied, patched and received. An untouched bundle
    // gives 0, 14, 3 and 2, which adds up to 19.
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 트리 확인: 파일 목록과 같음 (복제 0개, 복사 %1개, 패치 %2개, 받음 %3개")
                           .arg(19 - 5)
                           .arg(GetParam().patched)
                           .arg(GetParam().fetched)))
        << logText().toStdString();
    if (GetParam().said) {
        EXPECT_TRUE(logHas(QString::fromUtf8(GetParam().said))) << logText().toStdString();
    }
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")}) << "no staging left";
}

// Patched: Info.plist (its version), r02 and r04; from the archive: r03 (all new bytes) and r99 (new).
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchedUpdates,
    ::testing::Values(
        PatchCase{"AsInstalled", [](PatchedUpdate&) {}, 3, 2, "[patch] 파일 3개는 패치로"},
        PatchCase{"BaseEditedLocally",
                  [](PatchedUpdate& t) { writeFile(resource(t.installed(), 2), noise(16 * 1024, 777)); }, 2, 3,
                  nullptr},
        PatchCase{"DamagedPatch", [](PatchedUpdate& t) { t.patchOrigin.body[t.patchOrigin.body.size() - 3] ^= 0x01; },
                  2, 3, "[patch] 패치를 쓰지 못함 — 아카이브에서 받음: "},
        PatchCase{"PatchesRefused", [](PatchedUpdate& t) { t.patchesRefused = true; }, 0, 5,
                  "[patch] 패치를 받지 못함 — 아카이브에서 받음 ("},
        PatchCase{"PatchesCut",
                  [](PatchedUpdate& t) {
                      // Every answer with patches breaks off after ten bytes, and often enough
                      // that trying again does not help. All patches are then given up, and the
                      // three files join the two that come from the archive.
                      t.patchOrigin.cuts = 100;
                      t.patchOrigin.cutAfter = 10;
                  },
                  0, 5, "[patch] 패치를 받지 못함 — 아카이브에서 받음 ("},
        PatchCase{"UnsignedInAKeyedBuild",
                  [](PatchedUpdate& t) {
                      // With a key in the build the patch list needs its own signature. Without it
                      // no patch is used, yet the run stays a delta, because the signatures of the
                      // file index still hold.
                      t.target.releasePublicKeys = {PatchedUpdate::key().publicKey()};
                      t.tamper = [](Json& asset) { asset.erase("signatureV6"); };
                  },
                  0, 5, "[patch] 패치를 쓰지 않음: 패치 목록의 서명 (signatureV6) 이 없거나 맞지 않음"},
        PatchCase{"SignedInAKeyedBuild",
                  [](PatchedUpdate& t) { t.target.releasePublicKeys = {PatchedUpdate::key().publicKey()}; }, 3, 2,
                  nullptr},
        PatchCase{
            "TwoReleasesBehind",
            [](PatchedUpdate& t) {
                // 0.9.0 is installed: its r02 and r04 are another build's; patches
                // were made against it as well.
                const QString v0 = t.work.file(QStringLiteral("v0/Corvane.app"));
                ASSERT_EQ(::system(("cp -a '" + t.work.file(QStringLiteral("v1")).toStdString() + "' '" +
                                    t.work.file(QStringLiteral("v0")).toStdString() + "'")
                                       .c_str()),
                          0);
                writeFile(v0 + QStringLiteral("/Contents/Info.plist"),
                          plistWithVersion(QStringLiteral("0.9.0"), QStringLiteral("Corvane")).toUtf8());
                // Both releases start from the 1.0.0 bytes and differ from each other only in the
                // inserted text, "built as 0.9.0" against "built as 2.0.0". Neither file equals
                // the one in 1.0.0, so a patch made against 1.0.0 does not fit here.
                for (const int i : {2, 4})
                    writeFile(resource(v0, i), PatchedUpdate::slightlyChanged(readFile(resource(v0, i)), "0.9.0"));
                t.addBase(QStringLiteral("0.9.0"), t.work.file(QStringLiteral("v0")));
                // SetUp made patches against 1.0.0 only; this makes them anew with 0.9.0 among the
                // bases.
                t.makePatches();
                // The installed 1.0.0 has to go first, or cp would put the copy inside the
                // existing folder.
                removeTree(t.installed());
                ASSERT_EQ(::system(("cp -a '" + v0.toStdString() + "' '" + t.installed().toStdString() + "'").c_str()),
                          0);
            },
            3, 2, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeltaUpdate, AnInstalledFileTheSystemProtectsCostsOnlyTheDelta) {
    // Makes the run behave as if the system refused access to an installed file. The guard must
    // live until install() has returned.
    const EnvGuard protectedFiles("VANTLE_TEST_WITHOUT", QByteArray("installed-file-access"));
    const InstallResult result = install();
    EXPECT_EQ(result.road, InstallRoad::fresh) << logText().toStdString();
    EXPECT_EQ(result.deltaFallback, DeltaFallbackReason::installedProtected);
    EXPECT_TRUE(logHas(QStringLiteral("[delta] 부분 업데이트 안 함: 설치된 파일을 시스템이 보호함: ")));
    EXPECT_EQ(treeListing(installed()), expected);
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
}

TEST_F(DeltaUpdate, CancelledMidwayLeavesTheInstalledBundle) {
    // Compared after the run, so the test shows that the old bundle kept its files and not merely
    // that some bundle is there.
    const QMap<QString, QString> before = treeListing(installed());
    EXPECT_THROW(install([this](const InstallProgress& event) {
                     // The request comes from a progress event that already carries download
                     // figures, so the run is stopped in the middle of fetching and not before it
                     // began.
                     if (event.stage == InstallStage::downloading && event.download) cancellation.request();
                 }),
                 CancelledFailure);
    EXPECT_EQ(treeListing(installed()), before);
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
}

#ifdef Q_OS_LINUX
// A root that passes an access list on (here one letting another user write): both roads
// leave none in the bundle, so a delta-updated tree is a fresh install's in that too.
TEST_F(DeltaUpdate, LeavesNoAccessListTheRootPassesOn) {
    // A default access list is passed on to whatever is created under the root afterwards. The
    // bundle from SetUp was there before, so any list found later comes from files this install
    // made.
    if (run(QStringLiteral("setfacl"),
            {QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:60101:rwx"), root}) != 0)
        GTEST_SKIP() << "no access lists on this file system (or no setfacl)";
    EXPECT_EQ(install().road, InstallRoad::delta) << logText().toStdString();
    QStringList listed;
    QDirIterator it(installed(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        // Files can carry the first attribute, folders both. The query with size 0 returns only
        // the length, or -1 when there is no such attribute, and it looks at a link itself instead
        // of its target.
        for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"})
            if (::lgetxattr(path.constData(), name, nullptr, 0) > 0) listed << QFile::decodeName(path);
    }
    EXPECT_TRUE(listed.isEmpty()) << listed.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(treeListing(installed()), expected);
}
#endif

// --- who gets the release: the staged rollout, the macOS it needs, the channel ---

// A keyed build; 1.0.0 (installed by SetUp) is also published as b.zip, the previous
// release a rollout keeps for the machines outside it.
class WhoGetsIt : public DeltaUpdate {
public:
    // From here on the manifest is signed at each request, because the target has a key. The
    // previous release is signed as a release in its own right, under its own manifest with 1.0.0,
    // before the current manifest names it.
    void SetUp() override {
        DeltaUpdate::SetUp();
        target.releasePublicKeys = {key().publicKey()};
        makeZip(work.file(QStringLiteral("b.zip")), work.file(QStringLiteral("v1")), {QStringLiteral("Corvane.app")});
        previousArchive = readFile(work.file(QStringLiteral("b.zip")));
        auto previous = std::make_shared<PreviousRelease>();
        previous->version = QStringLiteral("1.0.0");
        previous->asset.url = server.url(QStringLiteral("/bucket/b.zip"));
        previous->asset.sha256 = sha256Hex(previousArchive);
        previous->asset.size = previousArchive.size();
        AppManifest older;
        older.id = QStringLiteral("corvane");
        older.name = QStringLiteral("Corvane");
        older.latestVersion = QStringLiteral("1.0.0");
        publish::signAsset(key(), older, QStringLiteral("macos"), previous->asset);
        previousRelease = previous;
    }
    // The release at percent, with 1.0.0 as the previous one.
    void rollOut(int percent) {
        // Takes effect at the next manifest request, so a test may call it between two installs to
        // widen the share. It replaces any beforeSigning set earlier.
        beforeSigning = [this, percent](PlatformAsset& asset) {
            asset.rolloutPercent = percent;
            asset.previous = previousRelease;
        };
    }
    std::shared_ptr<const PreviousRelease> previousRelease;
};

// Widened from nobody to everyone: a new machine gets the previous release, keeps it while
// outside, and takes the release once the share covers it, by delta.
TEST_F(WhoGetsIt, ARolloutWidensFromNobodyToEveryone) {
    QDir(installed()).removeRecursively();
    rollOut(0);
    const InstallResult first = install();
    EXPECT_EQ(first.road, InstallRoad::fresh) << logText().toStdString();
    EXPECT_EQ(versionOf(installed()), QStringLiteral("1.0.0"));
    EXPECT_EQ(first.report.take, ReleaseChoice::Take::previous);
    EXPECT_EQ(first.report.reason, DecisionReason::outsidePrevious);
    // The second run is still outside the share but now has 1.0.0 installed, so it keeps that
    // instead of installing it again.
    const InstallResult kept = install();
    EXPECT_EQ(kept.road, InstallRoad::alreadyCurrent);
    EXPECT_EQ(kept.report.take, ReleaseChoice::Take::installed);
    EXPECT_EQ(kept.report.reason, DecisionReason::outsideKept);
    // Counts requests for a.zip only; the previous release was fetched as b.zip.
    EXPECT_EQ(archiveRequests().first, 0) << "the release itself never asked for";
    rollOut(100);
    const InstallResult widened = install();
    // The delta builds on the bundle the first run installed from b.zip, so a machine that waited
    // outside the rollout still downloads only what changed.
    EXPECT_EQ(widened.road, InstallRoad::delta) << logText().toStdString();
    EXPECT_EQ(widened.report.take, ReleaseChoice::Take::current);
    EXPECT_GT(widened.report.bytesReused, 0);
    // The fetched bytes include the file index, which is asked for as a whole. Without it, what
    // remains must all have come by range.
    EXPECT_EQ(widened.report.bytesByRange, widened.report.bytesFetched - index.size());
    EXPECT_EQ(treeListing(installed()), expected);
}

// A previous release the current one names but its key never signed itself (a bucket
// writer's, slipped in before a staged publish) is never taken.
TEST_F(WhoGetsIt, APreviousReleaseItsKeysDidNotSignIsNeverTaken) {
    QDir(installed()).removeRecursively();
    auto planted = std::make_shared<PreviousRelease>(*previousRelease);
    // Removes the signatures of the previous release itself. The manifest around it is signed
    // afterwards, with this asset inside, so its own signatures hold and only a check of the
    // previous release can refuse.
    for (std::optional<QString>* text : {&planted->asset.signature, &planted->asset.signatureV2,
                                         &planted->asset.signatureV3, &planted->asset.signatureV4})
        text->reset();
    previousRelease = planted;
    rollOut(0);
    try {
        install();
        ADD_FAILURE() << "installed";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::previousNotSigned) << failure.text().toStdString();
        EXPECT_EQ(failure.message(),
                  QStringLiteral("릴리스 서명 검증 실패: 이전 릴리스 1.0.0 의 서명이 없거나 맞지 않음"));
    }
    // Refused on the manifest alone: the archive of the previous release is never asked for.
    EXPECT_EQ(requestsFor("/bucket/b.zip"), 0);
    EXPECT_FALSE(QFileInfo::exists(installed()));
}

// Too new for this Mac: the installed app is kept and nothing is downloaded; with nothing
// installed and no previous release, the run says why.
TEST_F(WhoGetsIt, AReleaseTooNewForThisMacIsNotDownloaded) {
    // Sets the system version the run sees to 13.6 for the length of this test. It is below the
    // 14.0 the release asks for, so the same release is refused in both halves.
    const EnvGuard system("VANTLE_TEST_SYSTEM_VERSION", QByteArray("13.6"));
    beforeSigning = [](PlatformAsset& asset) { asset.minimumSystemVersion = QStringLiteral("14.0"); };
    const InstallResult kept = install();
    EXPECT_EQ(kept.road, InstallRoad::alreadyCurrent);
    EXPECT_EQ(versionOf(installed()), QStringLiteral("1.0.0"));
    EXPECT_EQ(kept.report.reason, DecisionReason::systemKept);
    // With the app gone there is nothing to keep, and the manifest names no previous release, so
    // the run has to end with a failure.
    QDir(installed()).removeRecursively();
    try {
        install();
        ADD_FAILURE() << "installed";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::systemTooOld);
        EXPECT_EQ(failure.message(), QStringLiteral("macOS 14.0 이상이 필요함 (이 Mac: 13.6)"));
    }
    EXPECT_EQ(archiveRequests().first, 0);
}

// Each new value as a bucket writer might change it after signing, and a manifest signed
// for another channel: refused before the archive is asked for.
struct ChoiceTamper {
    const char* name;
    std::function<void(WhoGetsIt&)> arrange;
    // Only the part after the common beginning of the message. Unlike the log checks, the message
    // is compared in full.
    const char* refusal;
};

class WhoGetsItTampered : public WhoGetsIt, public ::testing::WithParamInterface<ChoiceTamper> {};

TEST_P(WhoGetsItTampered, IsRefusedBeforeTheArchive) {
    GetParam().arrange(*this);
    try {
        install();
        ADD_FAILURE() << "installed";
    } catch (const StateFailure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::signatureRefused);
        EXPECT_EQ(failure.message(), QStringLiteral("릴리스 서명 검증 실패: ") + QString::fromUtf8(GetParam().refusal));
    }
    EXPECT_EQ(archiveRequests().first, 0);
    EXPECT_EQ(requestsFor("/bucket/b.zip"), 0);
    // The installed app is untouched by the refusal.
    EXPECT_EQ(versionOf(installed()), QStringLiteral("1.0.0"));
}

constexpr char kUnsignedChoice[] = "signatureV5 가 없거나 맞지 않음";

INSTANTIATE_TEST_SUITE_P(
    Cases, WhoGetsItTampered,
    ::testing::Values(ChoiceTamper{"ShareRaised",
                                   [](WhoGetsIt& t) {
                                       // Signed at 10 percent and served as 100, which would hand
                                       // the release to every machine if the signature did not
                                       // cover the share.
                                       t.rollOut(10);
                                       t.tamper = [](Json& asset) { asset["rolloutPercent"] = 100; };
                                   },
                                   kUnsignedChoice},
                      ChoiceTamper{"MinimumLowered",
                                   [](WhoGetsIt& t) {
                                       t.beforeSigning = [](PlatformAsset& asset) {
                                           asset.minimumSystemVersion = QStringLiteral("15.0");
                                       };
                                       // The signed minimum is 15.0. Lowered to 10.0, it would let
                                       // the release onto systems it does not support.
                                       t.tamper = [](Json& asset) { asset["minimumSystemVersion"] = "10.0"; };
                                   },
                                   kUnsignedChoice},
                      ChoiceTamper{"PreviousSwapped",
                                   [](WhoGetsIt& t) {
                                       t.rollOut(0);
                                       t.tamper = [](Json& asset) { asset["previous"]["version"] = "0.9.0"; };
                                   },
                                   kUnsignedChoice},
                      ChoiceTamper{"WithoutTheFifthSignature",
                                   [](WhoGetsIt& t) { t.tamper = [](Json& asset) { asset.erase("signatureV5"); }; },
                                   kUnsignedChoice},
                      ChoiceTamper{"AnotherChannelsManifest",
                                   [](WhoGetsIt& t) {
                                       // Set before signing, so every signature matches. What
                                       // refuses it is that the channel is not the one this target
                                       // follows, hence the different message.
                                       t.beforeSigning = [](PlatformAsset& asset) {
                                           asset.channel = QStringLiteral("beta");
                                       };
                                   },
                                   "다른 채널 (beta) 의 manifest"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- an installed bundle of the current release, checked against its file index ---

// 2.0.0 is installed, as the archive's extraction makes it.
class Repair : public DeltaUpdate {
public:
    void SetUp() override {
        DeltaUpdate::SetUp();
        // The old bundle is removed first so that cp creates the new one under its name. As the
        // installed release now equals the published one, a run goes on to check the bundle
        // instead of updating it.
        QDir(installed()).removeRecursively();
        ASSERT_EQ(run(QStringLiteral("cp"),
                      {QStringLiteral("-a"), work.file(QStringLiteral("fresh/Corvane.app")), installed()}),
                  0);
    }
    int indexRequests() const { return requestsFor("/bucket/a.zip.index"); }
};

// An intact bundle costs the manifest and, once, the index: later runs check the kept copy.
TEST_F(Repair, AnIntactBundleCostsNoRequestBeyondTheIndexOnce) {
    for (int runs = 1; runs <= 2; ++runs) {
        const LoopChecker loop;
        const InstallResult result = install();
        EXPECT_EQ(result.road, InstallRoad::alreadyCurrent) << logText().toStdString();
        EXPECT_EQ(result.report.repair, RunReport::Repair::intact);
        EXPECT_LE(loop.longestGap(), LoopChecker::kBound) << "the window kept drawing while the tree was checked";
        // The server's list of requests grows over both rounds, so a total of 1 after the second
        // means that round used the copy kept by the first.
        EXPECT_EQ(indexRequests(), 1);
        EXPECT_EQ(archiveRequests().first, 0);
    }
    EXPECT_TRUE(logHas(QStringLiteral("[repair] 설치된 번들이 파일 목록과 같음 (항목 ")));
    EXPECT_EQ(treeListing(installed()), expected);
}

// Each row damages exactly one entry, which the test relies on when it looks for "항목 1개" in the
// log.
struct Damage {
    const char* name;
    std::function<void(const QString& bundle)> damage;
    const char* found;  // the difference logged: "<path>: <what>"
    int fetched;        // files fetched; the rest comes from the bundle
};

class Repairs : public Repair, public ::testing::WithParamInterface<Damage> {};

// Each damage is mended to the exact tree of a fresh install, fetching only what is gone.
TEST_P(Repairs, ToTheExactTreeOfAFreshInstall) {
    GetParam().damage(installed());
    const InstallResult result = install();
    EXPECT_EQ(result.road, InstallRoad::repaired) << logText().toStdString();
    EXPECT_EQ(result.report.repair, RunReport::Repair::mended);
    EXPECT_GT(result.report.bytesReused, 0);
    // Damage to a mode, a link or an extra file is mended from what is already there, so those
    // rows must fetch no bytes at all.
    EXPECT_EQ(result.report.bytesByRange > 0, GetParam().fetched > 0);
    EXPECT_EQ(treeListing(installed()), expected);
    EXPECT_TRUE(logHas(QStringLiteral("[repair] 설치된 번들의 항목 1개가 파일 목록과 다름 (%1) — 고침")
                           .arg(QString::fromUtf8(GetParam().found))))
        << logText().toStdString();
    EXPECT_TRUE(logHas(QStringLiteral("[repair] 고침: 파일 %1개를 받고").arg(GetParam().fetched)));
    const auto [all, ranged] = archiveRequests();
    // Also holds when nothing was fetched, as both are then 0; the next check tells the two
    // situations apart.
    EXPECT_EQ(all, ranged);
    EXPECT_EQ(ranged > 0, GetParam().fetched > 0);
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
    // Mended: the next run finds nothing to do.
    EXPECT_EQ(install().road, InstallRoad::alreadyCurrent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Repairs,
    ::testing::Values(
        Damage{"RemovedFile", [](const QString& bundle) { QFile::remove(resource(bundle, 10)); },
               "Corvane.app/Contents/Resources/r10.bin: 없음", 1},
        Damage{"TruncatedFile", [](const QString& bundle) { QFile(resource(bundle, 11)).resize(100); },
               "Corvane.app/Contents/Resources/r11.bin: 크기", 1},
        Damage{"ChangedMode",
               [](const QString& bundle) { ::chmod(QFile::encodeName(resource(bundle, 12)).constData(), 0600); },
               "Corvane.app/Contents/Resources/r12.bin: 권한", 0},
        Damage{"ExtraFileBesideTheProgram",
               [](const QString& bundle) { writeFile(bundle + QStringLiteral("/Contents/MacOS/helper"), "planted"); },
               "Corvane.app/Contents/MacOS/helper: 목록에 없음", 0},
        Damage{"ReplacedLink",
               [](const QString& bundle) {
                   const QString link = bundle + QStringLiteral("/Contents/Frameworks/Kit.framework/Kit");
                   QFile::remove(link);
                   // The new target leads to the same program as the old one,
                   // Versions/Current/Kit. Comparing what the link leads to would find no
                   // difference; only the text of the link does.
                   ASSERT_EQ(::symlink("Versions/A/Kit", QFile::encodeName(link).constData()), 0);
               },
               "Corvane.app/Contents/Frameworks/Kit.framework/Kit: 링크 대상", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Most of the bundle gone: the whole archive mends it, in the same run.
TEST_F(Repair, TakesTheWholeArchiveWhenMostIsGone) {
    // Sixteen of the nineteen files are in this folder, so too little is left for fetching by
    // range to pay off.
    QDir(installed() + QStringLiteral("/Contents/Resources")).removeRecursively();
    const InstallResult result = install();
    EXPECT_EQ(result.road, InstallRoad::fresh) << logText().toStdString();
    EXPECT_EQ(result.report.repair, RunReport::Repair::wholeArchive);
    EXPECT_TRUE(logHas(QStringLiteral("[repair] 다른 곳이 많음 — 전체 아카이브로 고침: 얻는 것이 적음")));
    EXPECT_EQ(treeListing(installed()), expected);
}

// An index that cannot be trusted is not followed: the installed app is launched as it is.
TEST_F(Repair, WithoutATrustedIndexTheInstalledAppIsKept) {
    // Real damage, so that keeping the bundle is a decision the run makes and not simply the
    // result of finding nothing wrong.
    QFile::remove(resource(installed(), 10));
    const QMap<QString, QString> before = treeListing(installed());
    servedIndex = withEntryDigestChanged(index, QStringLiteral("Corvane.app/Contents/Resources/r10.bin"));
    // Lists the digest of the real index while the changed one is served. The check of the index
    // fails, and the bundle cannot be compared with anything.
    listedIndexDigest = sha256Hex(index);
    const InstallResult result = install();
    EXPECT_EQ(result.road, InstallRoad::alreadyCurrent);
    EXPECT_EQ(result.report.repair, RunReport::Repair::uncheckable);
    EXPECT_TRUE(logHas(QStringLiteral("[repair] 설치된 번들을 확인하지 못함 — 그대로 실행함: 파일 목록 sha256 불일치")))
        << logText().toStdString();
    // Compared with the tree before the run and not with the release's: r10.bin is still gone,
    // which shows that nothing was mended on the word of a refused index.
    EXPECT_EQ(treeListing(installed()), before);
    EXPECT_EQ(archiveRequests().first, 0);
}

}  // namespace
