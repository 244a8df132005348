// The publisher's command line as a release engineer and a CI job use it: every command's
// JSON object and exit status, dry runs that write nothing, the refusals that keep a
// release from breaking, halt and resume.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "release/json_document.h"
#include "release/manifest.h"
#include "support/scratch.h"
#include "support/servers.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// The path is fixed at compile time by joining the build folder macro to the literal, so the tool
// has to be built there before these tests run. If it cannot start, vp() returns a result with
// code -1 and no output.
const QString kTool = QStringLiteral(VANTLE_BUILD_DIR "/tools/vantle-publish");
// The .invalid domain is reserved and never resolves, so this address only serves runs that
// compare or record the URL. A run with --fetch needs a real server, as the last test sets up.
const QString kBase = QStringLiteral("https://example.invalid/bucket");

// What one run of the tool left behind. json() parses standard output alone, so a warning on
// standard error does not disturb it, and each call parses again and returns a new object.
struct Cli {
    // Stays -1 unless the tool exits normally, so a run that hung or crashed cannot match any of
    // the statuses expected here (0, 2, 3 and 4).
    int code = -1;
    QByteArray out;
    QByteArray err;
    Json json() const { return parseJsonObject(out, "the output"); }
};

// Runs the tool to its end and collects status and output. A run that has not finished after 120
// seconds is killed, and the second wait lets the process end before the QProcess is destroyed.
// Such a run returns the untouched result, so its output is not reported.
Cli vp(const QStringList& args) {
    QProcess tool;
    tool.start(kTool, args);
    Cli result;
    if (!tool.waitForFinished(120'000)) {
        tool.kill();
        tool.waitForFinished();
        return result;
    }
    // Qt's exitCode() means something only after a normal exit, so a crash is turned into -1 here
    // and cannot pass for a real status.
    result.code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    result.out = tool.readAllStandardOutput();
    result.err = tool.readAllStandardError();
    return result;
}

// Both streams together for a failure message, because a refusal may explain itself on either one:
// in the JSON object on standard output or as a line on standard error.
std::string shown(const Cli& cli) { return (cli.out + cli.err).toStdString(); }

// A bucket and the bundles of versions made on demand, published by the command line.
class ReleaseDay : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with its own empty
    // bucket folder.
    void SetUp() override { QDir().mkpath(bucket); }

    // Each version gets its own folder, for example 1.1.0/Corvane.app, because the bundle's name
    // is the same for all of them. A bundle is made on first use and then reused, so publishing a
    // version again takes the same files. The call may write to the scratch folder, which matters
    // to tests that take a snapshot of it.
    QString bundle(const QString& version) {
        const QString path = dir.file(version + QStringLiteral("/Corvane.app"));
        if (!QFileInfo::exists(path)) makeBundle(path, version);
        return path;
    }
    // Leaves out --base-url on purpose: the first release into an empty bucket has to bring it in
    // more, while later ones go by the live manifest. Building the arguments may create the
    // bundle, so this is not const.
    QStringList publishArgs(const QString& version, const QStringList& more = {}) {
        return QStringList{QStringLiteral("publish"), QStringLiteral("--bundle"), bundle(version),
                           QStringLiteral("--bucket"), bucket} +
               more;
    }
    // Arguments for the commands that work on a bucket already published to and need no bundle.
    QStringList at(const QString& command, const QStringList& more = {}) const {
        return QStringList{command, QStringLiteral("--bucket"), bucket} + more;
    }
    // Creates a key pair in a folder of that name and returns the public half from the JSON
    // answer; the private half stays on disk. It checks with EXPECT because GoogleTest's ASSERT
    // macros cannot be used in a function that returns a value.
    QString makeKey(const QString& name, bool timestamp = false) {
        QStringList args{QStringLiteral("keygen"), QStringLiteral("--out"), dir.file(name), QStringLiteral("--json")};
        if (timestamp) args << QStringLiteral("--timestamp");
        const Cli made = vp(args);
        EXPECT_EQ(made.code, 0) << shown(made);
        return QString::fromStdString(made.json()["publicKey"].get<std::string>());
    }
    // Only puts the path together, so makeKey() must have run with the same name first. It fits
    // release keys; a timestamp key lies in timestamp-signing.key instead, and its path is written
    // out where needed.
    QString keyFile(const QString& name) const { return dir.file(name + QStringLiteral("/release-signing.key")); }
    // Reads the file from the bucket on every call, so it shows the state the last command left
    // rather than what that command claimed.
    AppManifest manifest() const {
        return parseManifest(readFile(bucket + QStringLiteral("/corvane/manifest.macos.json")));
    }

    // Must stay declared before bucket: members are initialised in order of declaration, and
    // bucket's path is taken from this folder.
    ScratchDir dir;
    QString bucket = dir.file(QStringLiteral("bucket"));
};

// The day as a CI job runs it, every step read from its JSON object.
TEST_F(ReleaseDay, EveryCommandAnswersInOneJsonObject) {
    const QString publicKey = makeKey(QStringLiteral("keys"));
    // Carries --json as well as the key, so every step that adds this list answers with an object
    // to parse.
    const QStringList signing{QStringLiteral("--signing-key"), keyFile(QStringLiteral("keys")),
                              QStringLiteral("--json")};
    Cli step = vp(publishArgs(QStringLiteral("1.0.0"), signing + QStringList{QStringLiteral("--base-url"), kBase}));
    ASSERT_EQ(step.code, 0) << shown(step);
    Json result = step.json();
    EXPECT_EQ(result["command"], "publish");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["version"], "1.0.0");
    EXPECT_EQ(result["channel"], "default");
    EXPECT_EQ(result["rolloutPercent"], 100);
    EXPECT_EQ(result["signed"], true);
    EXPECT_EQ(result["signedBy"], publicKey.toStdString());
    EXPECT_EQ(result["written"].size(), 3u) << result.dump() << " (archive, index, manifest)";
    // Pins the order of the list too: the manifest is named last, after the archive and the index.
    EXPECT_EQ(result["written"].back(), (bucket + QStringLiteral("/corvane/manifest.macos.json")).toStdString());

    step = vp(
        publishArgs(QStringLiteral("1.1.0"), signing + QStringList{QStringLiteral("--percent"), QStringLiteral("20")}));
    ASSERT_EQ(step.code, 0) << shown(step);
    EXPECT_EQ(step.json()["rolloutPercent"], 20);
    EXPECT_EQ(step.json()["previousVersion"], "1.0.0");

    step = vp(at(QStringLiteral("status"), {QStringLiteral("--public-key"), publicKey, QStringLiteral("--json")}));
    ASSERT_EQ(step.code, 0) << shown(step);
    // Two versions are published by now, yet status lists one entry: the live 1.1.0, with 1.0.0
    // appearing only as its previous version.
    ASSERT_EQ(step.json()["releases"].size(), 1u) << step.out.toStdString();
    const Json served = step.json()["releases"][0];
    EXPECT_EQ(served["version"], "1.1.0");
    EXPECT_EQ(served["platform"], "macos");
    EXPECT_EQ(served["rolloutPercent"], 20);
    EXPECT_EQ(served["previousVersion"], "1.0.0");
    EXPECT_EQ(served["signedBy"], publicKey.toStdString());

    // Runs a command that changes the share and checks it twice, in the command's answer and in
    // the manifest on disk. The percent parameter is the expected outcome; a share to be set goes
    // into more. A failed run returns early, since its answer need not hold these fields. A
    // manifest without a share counts as 100, which is how a full rollout is stored.
    const auto share = [&](const QString& command, const QStringList& more, int percent, bool halted) {
        const Cli changed = vp(at(command, signing + more));
        EXPECT_EQ(changed.code, 0) << command.toStdString() << ": " << shown(changed);
        if (changed.code != 0) return;
        EXPECT_EQ(changed.json()["rolloutPercent"], percent) << command.toStdString();
        EXPECT_EQ(changed.json()["halted"], halted) << command.toStdString();
        EXPECT_EQ(changed.json()["signedBy"], publicKey.toStdString());
        EXPECT_EQ(manifest().assetFor(QStringLiteral("macos"))->rolloutPercent.value_or(100), percent);
    };
    share(QStringLiteral("rollout"), {QStringLiteral("--percent"), QStringLiteral("50")}, 50, false);
    share(QStringLiteral("halt"), {}, 0, true);
    // While halted, the share is resume's to set, and prune keeps both releases.
    step = vp(at(QStringLiteral("rollout"), signing + QStringList{QStringLiteral("--percent"), QStringLiteral("60")}));
    // A refusal still answers with a JSON object on standard output, its reason under "error", so
    // a CI job can parse it like a success.
    EXPECT_EQ(step.code, 3) << shown(step);
    EXPECT_TRUE(step.json()["error"].get<std::string>().find("resume it first") != std::string::npos) << shown(step);
    step = vp(at(QStringLiteral("prune"), {QStringLiteral("--json")}));
    EXPECT_EQ(step.code, 0) << shown(step);
    EXPECT_EQ(step.json()["removed"], Json::array());
    // No share is passed here: 50 was set by the rollout, halt brought it to 0, and resume has to
    // find the 50 again by itself.
    share(QStringLiteral("resume"), {}, 50, false);

    // Given only the private key file, keygen has to arrive at the same public key it reported
    // when the pair was made.
    step = vp({QStringLiteral("keygen"), QStringLiteral("--show-public"), keyFile(QStringLiteral("keys")),
               QStringLiteral("--json")});
    ASSERT_EQ(step.code, 0) << shown(step);
    EXPECT_EQ(step.json()["publicKey"], publicKey.toStdString());
    EXPECT_EQ(step.json()["use"], "release");
    step = vp({QStringLiteral("--version"), QStringLiteral("--json")});
    EXPECT_EQ(step.code, 0);
    EXPECT_FALSE(step.json()["version"].get<std::string>().empty());
}

// Every command that writes takes --dry-run: it says what it would write and the bucket
// (and the key folder) stay as they were.
TEST_F(ReleaseDay, DryRunsWriteNothing) {
    makeKey(QStringLiteral("keys"));
    makeKey(QStringLiteral("stamps"), true);
    // No --json in this list: the dry runs add it through dry, and the rollout at the end is
    // checked by its plain warning.
    const QStringList signing{QStringLiteral("--signing-key"), keyFile(QStringLiteral("keys"))};
    ASSERT_EQ(vp(publishArgs(QStringLiteral("1.0.0"), signing + QStringList{QStringLiteral("--base-url"), kBase})).code,
              0);
    ASSERT_EQ(vp(publishArgs(QStringLiteral("1.1.0"), signing)).code, 0);
    ASSERT_EQ(vp(publishArgs(QStringLiteral("1.2.0"), signing)).code, 0);  // 1.0.0 is prunable now
    const QString publicKey = QString::fromStdString(vp({QStringLiteral("keygen"), QStringLiteral("--show-public"),
                                                         keyFile(QStringLiteral("keys")), QStringLiteral("--json")})
                                                         .json()["publicKey"]
                                                         .get<std::string>());
    const QStringList dry{QStringLiteral("--dry-run"), QStringLiteral("--json")};
    // The table has to be filled before the snapshot below, because publishArgs() creates the
    // 1.3.0 bundle while the row is built. Made later, that bundle would look like something the
    // dry run wrote.
    const struct {
        const char* name;
        QStringList args;
        const char* wouldWrite;  // one of the paths it names
    } cases[] = {
        {"publish", publishArgs(QStringLiteral("1.3.0"), signing + dry), "Corvane-1.3.0-macos.zip"},
        {"rollout",
         at(QStringLiteral("rollout"), signing + dry + QStringList{QStringLiteral("--percent"), QStringLiteral("5")}),
         "manifest.macos.json"},
        {"halt", at(QStringLiteral("halt"), signing + dry), "Corvane-1.2.0-macos.zip.halted"},
        {"prune", at(QStringLiteral("prune"), dry), ""},
        {"timestamp",
         at(QStringLiteral("timestamp"), dry + QStringList{QStringLiteral("--timestamp-key"),
                                                           dir.file(QStringLiteral("stamps/timestamp-signing.key")),
                                                           QStringLiteral("--public-key"), publicKey}),
         "manifest.macos.timestamp"},
        {"keygen",
         {QStringLiteral("keygen"), QStringLiteral("--out"), dir.file(QStringLiteral("new")),
          QStringLiteral("--dry-run"), QStringLiteral("--json")},
         "release-signing.key"},
    };
    // Covers the whole scratch folder, not just the bucket, so a key folder made by the keygen row
    // would show up as well.
    const QMap<QString, QByteArray> before = treeSnapshot(dir.path());
    for (const auto& entry : cases) {
        const Cli run = vp(entry.args);
        ASSERT_EQ(run.code, 0) << entry.name << ": " << shown(run);
        const Json result = run.json();
        EXPECT_EQ(result["dryRun"], true) << entry.name;
        // prune reports paths under "removed" and the other commands under "written". The list is
        // dumped to text so that a file name is enough to find its full path.
        const std::string listed =
            std::string(entry.name) == "prune" ? result["removed"].dump() : result["written"].dump();
        EXPECT_NE(listed.find(entry.wouldWrite), std::string::npos) << entry.name << ": " << listed;
        // One snapshot serves all rows because no row may change anything; a row that did would
        // also spoil the comparison for those after it, if the loop went on.
        EXPECT_EQ(treeSnapshot(dir.path()), before) << entry.name << " wrote something";
    }
    // The same dry run without --json, for the text a person reads. 1.2.0 is live and names 1.1.0
    // as its previous release, so 1.0.0 is the archive left over.
    const Cli prune = vp(at(QStringLiteral("prune"), {QStringLiteral("--dry-run")}));
    EXPECT_TRUE(prune.out.contains("would remove") && prune.out.contains("Corvane-1.0.0-macos.zip")) << shown(prune);
    // Done for real, the timestamp is then stale after any change to the manifest, and said so.
    ASSERT_EQ(vp(at(QStringLiteral("timestamp"),
                    {QStringLiteral("--timestamp-key"), dir.file(QStringLiteral("stamps/timestamp-signing.key")),
                     QStringLiteral("--public-key"), publicKey}))
                  .code,
              0);
    const Cli widened =
        vp(at(QStringLiteral("rollout"), signing + QStringList{QStringLiteral("--percent"), QStringLiteral("100")}));
    // The stale timestamp is a warning and not a refusal: the share is changed, the status stays
    // 0, and the reminder goes to standard error.
    EXPECT_EQ(widened.code, 0) << shown(widened);
    EXPECT_TRUE(widened.err.contains("run vantle-publish timestamp")) << shown(widened);
}

// What would break a release is refused (3) or bad usage (2), with the way out named, and
// nothing is written.
TEST_F(ReleaseDay, WhatWouldBreakAReleaseIsRefused) {
    makeKey(QStringLiteral("keys"));
    const QStringList signing{QStringLiteral("--signing-key"), keyFile(QStringLiteral("keys"))};
    // The state every row below starts from: a signed 2.0.0 that is live, not halted, and without
    // a previous release because it is the first. The downgrade, halt, resume and missing key rows
    // each depend on part of that.
    ASSERT_EQ(vp(publishArgs(QStringLiteral("2.0.0"), signing + QStringList{QStringLiteral("--base-url"), kBase})).code,
              0);
    QDir().mkpath(dir.file(QStringLiteral("empty")));
    // These two are made by hand so that the folder name differs from the version inside; the
    // refusal then has to come from the bundle's own version.
    makeBundle(dir.file(QStringLiteral("v/Corvane.app")), QStringLiteral("v2.1.0"));
    makeBundle(dir.file(QStringLiteral("beta/Corvane.app")), QStringLiteral("2.1 beta"));
    const QString tooDeep = bucket + QStringLiteral("/corvane");
    // Each row gives a command line, the status it must end with and a piece of the message that
    // names the way out or the reason. Rows that start with --bundle leave out the word publish
    // and are still expected to get publish's answers. Filling the table creates the 1.9.0 and
    // 2.1.0 bundles, so it too comes before the snapshot.
    const struct {
        const char* name;
        QStringList args;
        // 2 when the command line itself must change, such as a missing --base-url; 3 when the
        // request is understood but refused for what it would do to the release.
        int code;
        const char* says;
    } cases[] = {
        {"a base URL other than the live one",
         publishArgs(QStringLiteral("2.1.0"), signing + QStringList{QStringLiteral("--base-url"),
                                                                    QStringLiteral("https://exmaple.invalid/bucket")}),
         3, "--move-base-url"},
        {"a first release into a folder without a base URL",
         {QStringLiteral("--bundle"), bundle(QStringLiteral("2.1.0")), QStringLiteral("--bucket"),
          dir.file(QStringLiteral("empty"))},
         2,
         "give --base-url"},
        {"--force to a lower signed version",
         publishArgs(QStringLiteral("1.9.0"), signing + QStringList{QStringLiteral("--force")}), 3,
         "--force does not downgrade a signed release"},
        {"a lower version", publishArgs(QStringLiteral("1.9.0"), signing), 3, "--allow-downgrade"},
        {"a version with a v",
         {QStringLiteral("--bundle"), dir.file(QStringLiteral("v/Corvane.app")), QStringLiteral("--bucket"), bucket},
         3,
         "not one installers can order"},
        {"a version with a blank",
         {QStringLiteral("--bundle"), dir.file(QStringLiteral("beta/Corvane.app")), QStringLiteral("--bucket"), bucket},
         3,
         "not one installers can order"},
        {"a bucket one folder too deep",
         {QStringLiteral("--bundle"), bundle(QStringLiteral("2.1.0")), QStringLiteral("--bucket"), tooDeep,
          QStringLiteral("--base-url"), kBase},
         3,
         "is an app's folder"},
        {"a channel named like the default one",
         publishArgs(QStringLiteral("2.1.0"),
                     signing + QStringList{QStringLiteral("--channel"), QStringLiteral("stable")}),
         2, "leave --channel out"},
        {"a halt with nothing to serve instead", at(QStringLiteral("halt"), signing), 3, "names no previous release"},
        {"a resume of a release not halted", at(QStringLiteral("resume"), signing), 3, "is not halted"},
        {"a signed release's share without the key",
         at(QStringLiteral("rollout"), {QStringLiteral("--percent"), QStringLiteral("10")}), 3, "give --signing-key"},
    };
    const QMap<QString, QByteArray> before = treeSnapshot(dir.path());
    for (const auto& entry : cases) {
        const Cli run = vp(entry.args);
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rest.
        EXPECT_EQ(run.code, entry.code) << entry.name << ": " << shown(run);
        EXPECT_TRUE(run.err.contains(entry.says)) << entry.name << ": " << shown(run);
        // Counts line ends on standard error, so the message must be exactly one finished line. A
        // further warning printed beside a refusal would fail here.
        EXPECT_EQ(run.err.count('\n'), 1) << entry.name << ": one line";
        EXPECT_EQ(treeSnapshot(dir.path()), before) << entry.name << " wrote something";
    }
}

// A republish (a CI retry) keeps the live release's share, previous release and notes,
// and says so; given anew they change.
TEST_F(ReleaseDay, ARepublishKeepsTheRolloutAndSaysSo) {
    ASSERT_EQ(vp(publishArgs(QStringLiteral("1.0.0"), {QStringLiteral("--base-url"), kBase})).code, 0);
    ASSERT_EQ(vp(publishArgs(QStringLiteral("1.1.0"), {QStringLiteral("--percent"), QStringLiteral("20"),
                                                       QStringLiteral("--notes"), QStringLiteral("고친 것들")}))
                  .code,
              0);
    // Neither share nor notes are given, so the 20 %, the 1.0.0 and the notes checked below can
    // only come from the live manifest.
    Cli again = vp(publishArgs(QStringLiteral("1.1.0")));
    ASSERT_EQ(again.code, 0) << shown(again);
    EXPECT_TRUE(again.err.contains("kept the rollout at 20 %, the previous release 1.0.0, the release notes"))
        << shown(again);
    // Takes a copy, because manifest() returns a temporary that is gone at the end of this
    // statement.
    PlatformAsset asset = *manifest().assetFor(QStringLiteral("macos"));
    EXPECT_EQ(asset.rolloutPercent, 20);
    ASSERT_TRUE(asset.previous);
    EXPECT_EQ(asset.previous->version, QStringLiteral("1.0.0"));
    // Notes belong to the manifest as a whole and not to a platform's asset. The Korean text also
    // shows that characters beyond ASCII come through the command line and the file unchanged.
    EXPECT_EQ(manifest().releaseNotes, QStringLiteral("고친 것들"));
    again = vp(publishArgs(QStringLiteral("1.1.0"), {QStringLiteral("--percent"), QStringLiteral("100")}));
    ASSERT_EQ(again.code, 0) << shown(again);
    asset = *manifest().assetFor(QStringLiteral("macos"));
    // A full rollout is stored as no share at all rather than as 100, so code that reads the field
    // must take its absence to mean every machine.
    EXPECT_EQ(asset.rolloutPercent, std::nullopt);
    ASSERT_TRUE(asset.previous) << "kept for a halt";
}

// A rollback to every machine names no previous release: that would be the release it
// takes them back from, which a halt would serve again.
TEST_F(ReleaseDay, ARollbackKeepsNoPreviousRelease) {
    ASSERT_EQ(vp(publishArgs(QStringLiteral("1.0.0"), {QStringLiteral("--base-url"), kBase})).code, 0);
    ASSERT_EQ(vp(publishArgs(QStringLiteral("2.0.0"))).code, 0);
    // Makes sure there was a previous release to lose; without this, the check after the rollback
    // could pass for the wrong reason.
    ASSERT_EQ(manifest().assetFor(QStringLiteral("macos"))->previous->version, QStringLiteral("1.0.0"));
    // Going from 2.0.0 to 1.0.0 needs the flag, as a lower version is otherwise refused. The
    // releases in this test are unsigned.
    const Cli back = vp(publishArgs(QStringLiteral("1.0.0"), {QStringLiteral("--allow-downgrade")}));
    ASSERT_EQ(back.code, 0) << shown(back);
    EXPECT_FALSE(manifest().assetFor(QStringLiteral("macos"))->previous);
    const Cli halted = vp(at(QStringLiteral("halt")));
    // The effect of the missing previous release: a halt has nothing to serve instead and is
    // refused.
    EXPECT_EQ(halted.code, 3) << shown(halted);
    EXPECT_TRUE(halted.err.contains("names no previous release")) << shown(halted);
}

// verify says plainly whether a signature was checked, and checks that installers can
// fetch the archive where the manifest points them.
TEST_F(ReleaseDay, VerifySaysWhatItCheckedAndFetchesThroughTheUrl) {
    const QString publicKey = makeKey(QStringLiteral("keys"));
    // This is the key that signs everything below. The first one signs nothing and stands for an
    // installer that trusts a different key.
    const QString otherKey = makeKey(QStringLiteral("other"));
    // Serves the bucket folder over HTTP until the test ends. Its address is the base URL of the
    // first release, so a fetch there can really succeed.
    NginxBucket nginx(bucket);
    ASSERT_EQ(
        vp(publishArgs(QStringLiteral("1.0.0"), {QStringLiteral("--signing-key"), keyFile(QStringLiteral("other")),
                                                 QStringLiteral("--base-url"), nginx.baseUrl()}))
            .code,
        0);
    Cli check = vp(at(QStringLiteral("verify"), {QStringLiteral("--json")}));
    // Without a public key verify still succeeds, but it must say in both the JSON field and the
    // warning that the signature was left unchecked, so that a 0 is not read as more than it is.
    EXPECT_EQ(check.code, 0) << shown(check);
    EXPECT_EQ(check.json()["signatureChecked"], false);
    EXPECT_TRUE(check.err.contains("no signature was checked")) << shown(check);
    check = vp(at(QStringLiteral("verify"), {QStringLiteral("--public-key"), publicKey}));
    EXPECT_EQ(check.code, 3) << "signed by another key: " << shown(check);
    check = vp(at(QStringLiteral("verify"), {QStringLiteral("--public-key"), otherKey, QStringLiteral("--fetch")}));
    EXPECT_EQ(check.code, 0) << shown(check);
    EXPECT_TRUE(check.out.contains("signed by " + otherKey.toLatin1())) << shown(check);
    // A base URL given that the manifest does not use is a problem, even though the
    // bucket's objects are all there.
    check = vp(at(QStringLiteral("verify"), {QStringLiteral("--base-url"), kBase}));
    EXPECT_EQ(check.code, 3);
    EXPECT_TRUE(check.err.contains("is not under the base URL")) << shown(check);
    // Moved where nothing serves it: the fetch finds what every installer would.
    const Cli moved = vp(publishArgs(
        QStringLiteral("1.1.0"),
        {QStringLiteral("--signing-key"), keyFile(QStringLiteral("other")), QStringLiteral("--base-url"),
         nginx.baseUrl() + QStringLiteral("/typo"), QStringLiteral("--move-base-url"), QStringLiteral("--fetch")}));
    // Status 4 differs from a refusal: the release is already written when the fetch fails. The
    // verify that follows relies on this, since it reads the manifest with the moved URL.
    EXPECT_EQ(moved.code, 4) << "published, but not reachable: " << shown(moved);
    EXPECT_TRUE(moved.err.contains("published, but installers cannot fetch it")) << shown(moved);
    check = vp(at(QStringLiteral("verify"), {QStringLiteral("--fetch")}));
    // The same unreachable archive is a 3 here, because verify publishes nothing and just reports
    // a problem. No key is passed, so the 404 is found without any signature check.
    EXPECT_EQ(check.code, 3);
    EXPECT_TRUE(check.err.contains("answered 404")) << shown(check);
}

}  // namespace
