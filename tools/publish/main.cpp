// vantle-publish: command line for the release tooling.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <functional>

#include "build_config.h"
#include "publish/command_line.h"
#include "publish/publisher.h"
#include "publish/signing_key.h"
#include "publish/timestamper.h"
#include "publish/url_check.h"
#include "release/json_document.h"
#include "release/release_timestamp.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/logger.h"
#include "shared/termination_signals.h"

namespace {

using namespace vantle::publish;

// What one command's run prints: lines for people on standard error (and its result on
// standard output), or with --json one object on standard output.
struct Output {
    // Set once by main, before any option is parsed, so that even an unknown command is reported
    // in the form the caller asked for.
    bool json = false;
    // The name put into the object as "command". main fills it in before parsing the options, so a
    // usage error names its command too.
    QString command;
    // Starts as an empty object and not as null: a run that fails before its command stored
    // anything still has an object for finish to add its keys to.
    vantle::Json result = vantle::Json::object();

    // Goes to standard error with --json as well, so standard output holds nothing but the one
    // object and a caller can parse it whole.
    void say(const QString& line) const {
        // The converted bytes are a temporary that lives until the end of this statement, long
        // enough for the call; a pointer to them must not be kept for later.
        std::fprintf(stderr, "vantle-publish: %s\n", line.toLocal8Bit().constData());
    }
    // The result for people; with --json it is in the object instead.
    void print(const QString& text) const {
        // The text goes through "%s" and never serves as the format itself: results contain
        // percent signs ("25 %"), which printf would otherwise read as conversions.
        if (!json) std::printf("%s", text.toLocal8Bit().constData());
    }
    // Ends a run: completes the object, prints it and hands the code back for main to return. It
    // must be called once per run, since a second call with --json would print a second object.
    // Whatever a command puts into result has to be there before this call.
    int finish(int code, const QString& error = {}) {
        if (json) {
            result["command"] = command.toStdString();
            result["ok"] = code == exitDone;
            result["exitCode"] = code;
            // The key is left out when there is no message, so its presence already tells a failed
            // run from a good one.
            if (!error.isEmpty()) result["error"] = error.toStdString();
            std::printf("%s\n", result.dump(2).c_str());
        }
        // Pushes out buffered standard output before anything more goes to standard error;
        // haltCommand still says a line after its result has been finished.
        std::fflush(stdout);
        return code;
    }
};

// Starts from an explicit array, so an empty list comes out as [] and not as null, and a reader
// can loop over it without a special case.
vantle::Json jsonList(const QStringList& items) {
    vantle::Json list = vantle::Json::array();
    for (const QString& item : items) list.push_back(item.toStdString());
    return list;
}

// An absent value becomes null instead of a missing key, so readers find the same keys for every
// release. Both branches are spelled as Json because the conditional needs one common type.
vantle::Json jsonOptional(const std::optional<QString>& value) {
    return value ? vantle::Json(value->toStdString()) : vantle::Json(nullptr);
}

// A release's state as every command's object gives it.
void putRelease(vantle::Json& object, const ReleaseStatus& release) {
    // Writes into whichever object it is given: the run's own result for verify, the nested
    // "before" of a share change, or one element of status's list. Keys already there under other
    // names are left alone.
    object["platform"] = release.platform.toStdString();
    object["channel"] = release.channel.isEmpty() ? "default" : release.channel.toStdString();
    object["version"] = release.version.toStdString();
    // A release without a recorded share counts as going to every machine, hence 100. The same
    // default is used by shareText and by publishCommand, and the three must agree or the object
    // and the text would contradict each other.
    object["rolloutPercent"] = release.rolloutPercent.value_or(100);
    object["halted"] = release.haltedFrom.has_value();
    // Present only for a halted release. It holds the share the release had before the halt, while
    // "halted" is always there as true or false.
    if (release.haltedFrom) object["haltedFrom"] = *release.haltedFrom;
    object["previousVersion"] = jsonOptional(release.previousVersion);
    object["signed"] = release.isSigned;
    object["signedBy"] = jsonOptional(release.signedBy);
    object["url"] = release.url.toStdString();
}

// The halt is looked at first, because a halted release is described by the share it had:
// haltedFrom 25 gives "halted (had 25 %)". Otherwise a share of 25 gives "25 %", and no share at
// all gives "100 %".
QString shareText(const ReleaseStatus& release) {
    if (release.haltedFrom) return QStringLiteral("halted (had %1 %)").arg(*release.haltedFrom);
    return QStringLiteral("%1 %").arg(release.rolloutPercent.value_or(100));
}

// An empty name stands for the default channel throughout this tool; the word "default" is only
// put in when something is shown, here and in the objects.
QString channelText(const QString& channel) { return channel.isEmpty() ? QStringLiteral("default") : channel; }

// ---- the options, one name per idea ----

OptionSyntax bucketOption() {
    // The fields are given in the order name, value as the help shows it, help text, other
    // spellings, and whether the option may be repeated. The same order holds for every
    // OptionSyntax below, and nothing but the position tells the two strings in the middle apart.
    return {QStringLiteral("--bucket"),
            QStringLiteral("DIR|s3://BUCKET[/PREFIX]"),
            QStringLiteral("the bucket: a folder served under the base URL, or an S3 bucket (objects under PREFIX/). "
                           "S3 credentials as the AWS CLI finds them: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and "
                           "AWS_SESSION_TOKEN, else the profile AWS_PROFILE names (default: \"default\") in "
                           "~/.aws/credentials and ~/.aws/config (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE)"),
            {},
            false};
}
std::vector<OptionSyntax> whereOptions(const vantle::ReleaseTarget& target) {
    // The options shared by every command that works on a bucket. The defaults named in the help
    // are taken from the same target that whereOf falls back on, so what the help promises is what
    // a run uses.
    return {bucketOption(),
            {QStringLiteral("--id"),
             QStringLiteral("ID"),
             QStringLiteral("application id (default: %1)").arg(target.appId),
             {},
             false},
            {QStringLiteral("--platform"),
             QStringLiteral("KEY"),
             QStringLiteral("platform key (default: %1)").arg(target.platformKey),
             {},
             false},
            {QStringLiteral("--channel"),
             QStringLiteral("NAME"),
             QStringLiteral("a channel (manifest.<platform>.NAME.json), which installers follow only when the app "
                            "asks for it; default: the default channel, which every installer reads"),
             {},
             false},
            {QStringLiteral("--endpoint"),
             QStringLiteral("URL"),
             QStringLiteral("an S3-compatible store's URL (buckets addressed by path; plain http only on loopback); "
                            "default: AWS"),
             {},
             false},
            {QStringLiteral("--region"),
             QStringLiteral("REGION"),
             QStringLiteral("the bucket's region (default: AWS_REGION, AWS_DEFAULT_REGION, the profile's region, "
                            "us-east-1)"),
             {},
             false}};
}
// An option taking a value (value names it in the help) or, with value empty, a flag.
OptionSyntax option(const char* name, const char* value, const QString& help, bool repeatable = false) {
    // The names are wrapped as Latin-1, so they have to stay plain ASCII; help texts arrive as
    // QString and may hold other characters. Other spellings are left empty: an option that has
    // some is written out in full, as --help is for its -h.
    return {QLatin1String(name), QLatin1String(value), help, {}, repeatable};
}

// These constants are built at program start in the order they stand here, after option() is
// declared. A constant that uses another one has to come below it.
const OptionSyntax kJson = option("--json", "", QStringLiteral("one JSON object on standard output"));
const OptionSyntax kHelpOption{
    QStringLiteral("--help"), {}, QStringLiteral("this text"), {QStringLiteral("-h")}, false};
// Added by commands() to each bucket command marked as writing, and by hand to keygen. A command
// that gets it has to read it and pass it on, or a dry run would write.
const OptionSyntax kDryRun =
    option("--dry-run", "", QStringLiteral("every check, then say what would be written; nothing is written"));
// The value is the path of the key file and not the key itself, so the secret does not show up in
// the process list or the shell's history.
const OptionSyntax kSigningKey = option("--signing-key", "FILE",
                                        QStringLiteral("the release signing key (keygen; mode 0600, kept out of the "
                                                       "bucket); required to change a signed release"));
// Repeatable, and each value may itself be a comma-separated list: keyList joins them all. Taken
// by the commands that sign a manifest again, next to --signing-key.
const OptionSyntax kTrustKey =
    option("--trust-key", "KEY",
           QStringLiteral("with --signing-key: the live release may be signed by this public "
                          "key too (the old key of a rotation)"),
           true);
// Goes into VerifyOptions through whereOf. verify, status and prune use this entry as it is;
// timestamp takes its name and value but words the help for its own purpose.
const OptionSyntax kPublicKey = option("--public-key", "KEY",
                                       QStringLiteral("a release public key (base64, or comma-separated as in "
                                                      "VANTLE_RELEASE_PUBLIC_KEYS): the release must be signed by one "
                                                      "of them"),
                                       true);
// publish reuses the name and value of this entry with a longer help text, so the spelling is kept
// in one place.
const OptionSyntax kBaseUrl =
    option("--base-url", "URL", QStringLiteral("the URL the bucket is served under; default: the live manifest's"));
const OptionSyntax kFetch = option("--fetch", "",
                                   QStringLiteral("also download the archive through its URL, as installers will, and "
                                                  "check its bytes"));

// The table that both the help texts and the option parser work from. A new command needs an entry
// here and a line in runnerFor under exactly the same name, since main looks the syntax up by the
// name that runnerFor accepted.
std::vector<CommandSyntax> commands(const vantle::ReleaseTarget& target) {
    const std::vector<OptionSyntax> where = whereOptions(target);
    // Builds one command's list: the shared bucket options first, then its own, then --dry-run if
    // it writes, and --json and --help last. The lambda refers to the local list above, so it may
    // be used only inside this function.
    const auto with = [&where](std::vector<OptionSyntax> own, bool writes) {
        std::vector<OptionSyntax> all = where;
        all.insert(all.end(), own.begin(), own.end());
        if (writes) all.push_back(kDryRun);
        all.push_back(kJson);
        all.push_back(kHelpOption);
        return all;
    };
    // Shared by publish, rollout and resume. rollout takes it whole, the other two only its name
    // and value, because leaving the option out means something different in each of them.
    const OptionSyntax percent{QStringLiteral("--percent"),
                               QStringLiteral("N"),
                               QStringLiteral("the share of machines (0-100) that take the release"),
                               {},
                               false};
    std::vector<CommandSyntax> all;
    all.push_back(
        {QStringLiteral("publish"), QStringLiteral("publish an app bundle as the channel's release"),
         QStringLiteral("--bundle PATH/Foo.app --bucket DIR|s3://... [options]"),
         QStringLiteral(
             "Writes a zip archive with the bundle as its only top-level entry, its file index and patches, then "
             "ID/manifest.KEY.json naming them with their SHA-256: the manifest changes last, only if it is still "
             "the one read at the start, and no object a manifest names is ever replaced. The release replaced "
             "stays named as \"previous\", for the machines outside a rollout and for a halt. Republishing the live "
             "version keeps its share, its previous release and its notes unless --percent or --notes is given, and "
             "says so. Refused: a version that is not numbers separated by dots with an optional pre-release "
             "(1.2.0, 2.0.0-beta.1), a lower version (unless --allow-downgrade; --force does not downgrade a signed "
             "release), a base URL other than the live manifest's (unless --move-base-url), a bucket folder that "
             "is itself an app's folder."),
         with({{QStringLiteral("--bundle"),
                QStringLiteral("PATH"),
                QStringLiteral("the .app folder (or a link to it); its Contents/Info.plist gives the version. "
                               "Refused: links out of the bundle, set-user-id, set-group-id or world-writable "
                               "entries"),
                {},
                false},
               {QStringLiteral("--name"),
                QStringLiteral("NAME"),
                QStringLiteral("display name in the manifest (default: the bundle's name without .app); the "
                               "installer looks for an installed copy at NAME.app"),
                {},
                false},
               {kBaseUrl.name,
                kBaseUrl.value,
                QStringLiteral("the URL the bucket is served under; default: the live manifest's; a first release "
                               "into a folder needs it (an S3 bucket's first takes the built-in %1)")
                    .arg(target.manifestBaseUrl),
                {},
                false},
               {QStringLiteral("--move-base-url"),
                {},
                QStringLiteral("with --base-url: the bucket is now served there, unlike the live manifest's"),
                {},
                false},
               {QStringLiteral("--notes"), QStringLiteral("TEXT"), QStringLiteral("release notes"), {}, false},
               {percent.name,
                percent.value,
                QStringLiteral("publish to this share of machines (0-100); the others keep or get the release "
                               "published now. Default: 100, or the live share when republishing it"),
                {QStringLiteral("--rollout")},
                false},
               {QStringLiteral("--force"),
                {},
                QStringLiteral("publish other bytes under an already published version (as a new archive; the "
                               "old one stays until prune); also an unsigned downgrade"),
                {},
                false},
               {QStringLiteral("--allow-downgrade"),
                {},
                QStringLiteral("publish a lower version than the manifest's, signed as allowed to replace a higher "
                               "installed one"),
                {},
                false},
               {QStringLiteral("--patch-from"),
                QStringLiteral("K"),
                QStringLiteral("binary patches against the last K published releases (default 3; 0: none)"),
                {},
                false},
               {QStringLiteral("--keep-metadata"),
                {},
                QStringLiteral("keep extended attributes and resource forks (macOS; updates by delta then take the "
                               "whole archive)"),
                {},
                false},
               kSigningKey,
               kTrustKey,
               {QStringLiteral("--abandoned-after"),
                QStringLiteral("SECONDS"),
                QStringLiteral("an unfinished S3 upload older than this was left by a killed publisher and is "
                               "aborted (default: 86400)"),
                {},
                false},
               {kFetch.name,
                {},
                QStringLiteral("after publishing, download the archive through its URL and check it"),
                {},
                false}},
              true)});
    // Passed as not writing, so it has no --dry-run; the same goes for status. Its three own
    // options are all read by whereOf, which is why verifyCommand does no parsing of its own.
    all.push_back({QStringLiteral("verify"), QStringLiteral("check a published release the way installers use it"),
                   QStringLiteral("--bucket DIR|s3://... [--public-key KEY]... [--fetch]"),
                   QStringLiteral("Checks the manifest, the archive, its digest and size, its index and patches, the "
                                  "previous release's archive, extraction, the bundle, its links and modes and its "
                                  "version, and with --public-key every signature. Without --public-key no "
                                  "signature is checked, and it says so."),
                   with({kBaseUrl, kPublicKey, kFetch}, false)});
    all.push_back({QStringLiteral("status"), QStringLiteral("what the bucket serves, per platform and channel"),
                   QStringLiteral("--bucket DIR|s3://... [--public-key KEY]..."),
                   QStringLiteral("One line per manifest of the app: platform, channel, version, share, previous "
                                  "release, and whether it is signed (by which of the keys given)."),
                   with({kPublicKey}, false)});
    all.push_back({QStringLiteral("rollout"), QStringLiteral("set the share of machines that take the release"),
                   QStringLiteral("--bucket DIR|s3://... --percent N [--signing-key FILE]"),
                   QStringLiteral("Uploads nothing: the manifest's share changes (signed again with the key). Below "
                                  "100 the release needs a previous one to keep for the others."),
                   with({percent, kSigningKey, kTrustKey}, true)});
    all.push_back({QStringLiteral("halt"),
                   QStringLiteral("serve the previous release again to every machine that has not taken this one"),
                   QStringLiteral("--bucket DIR|s3://... [--signing-key FILE]"),
                   QStringLiteral("At any share, 100 % included. Machines that took the release keep it: a halt is "
                                  "not a rollback (publish the older release with --allow-downgrade for that). The "
                                  "share it had is kept for resume, and prune never removes a halted release."),
                   with({kSigningKey, kTrustKey}, true)});
    // --percent is optional here, unlike for rollout, and gets its own help text: without it the
    // share kept by the halt is used again.
    all.push_back({QStringLiteral("resume"), QStringLiteral("put a halted release back at the share it had"),
                   QStringLiteral("--bucket DIR|s3://... [--percent N] [--signing-key FILE]"), QString(),
                   with({{percent.name, percent.value, QStringLiteral("another share than the one it had"), {}, false},
                         kSigningKey,
                         kTrustKey},
                        true)});
    // Takes verify's base URL and keys because the release has to verify before anything is
    // removed. It takes no signing key, as the manifest stays as it is.
    all.push_back({QStringLiteral("prune"), QStringLiteral("remove archives no manifest names any more"),
                   QStringLiteral("--bucket DIR|s3://... [--dry-run]"),
                   QStringLiteral("Once the release verifies, removes this platform's archives (with their indexes "
                                  "and patches) that no manifest of the app names, neither as its release nor as "
                                  "the previous one, that no halt marks, and that were written before the manifest."),
                   with({kBaseUrl, kPublicKey}, true)});
    // The one command that does not go through the lambda: it works on a folder of keys and not on
    // a bucket, so --bucket and the options around it have no meaning here. That is also why
    // --dry-run, --json and --help are listed by hand.
    all.push_back(
        {QStringLiteral("keygen"),
         QStringLiteral("make a signing key, or print a key file's public key"),
         QStringLiteral("--out DIR [--timestamp] | --show-public FILE"),
         QStringLiteral("Writes a new Ed25519 key to DIR/release-signing.key (with --timestamp: "
                        "DIR/timestamp-signing.key), mode 0600, never overwriting one, and prints its public key for "
                        "VANTLE_RELEASE_PUBLIC_KEYS (VANTLE_TIMESTAMP_PUBLIC_KEYS). Keep it out of the bucket."),
         {{QStringLiteral("--out"), QStringLiteral("DIR"), QStringLiteral("where the new key goes"), {}, false},
          {QStringLiteral("--timestamp"), {}, QStringLiteral("a timestamp key instead of a release one"), {}, false},
          {QStringLiteral("--show-public"),
           QStringLiteral("FILE"),
           QStringLiteral("print the public key of this key file"),
           {},
           false},
          kDryRun,
          kJson,
          kHelpOption}});
    // The release keys say which manifests may be vouched for, while the timestamp key does the
    // signing. The two are separate options with separate kinds of key file, as keygen makes them.
    all.push_back(
        {QStringLiteral("timestamp"), QStringLiteral("sign that every manifest of the app is current"),
         QStringLiteral("--bucket DIR|s3://... --timestamp-key FILE --public-key KEY [--days N | --expires TIME]"),
         QStringLiteral("For each manifest its release keys signed, writes manifest.<platform>.timestamp beside it, "
                        "current until TIME or N days from now, each counter above the last (kept in FILE.state). "
                        "Installers built with timestamp keys refuse a manifest without a fresh one: run it after "
                        "every publish and at least daily."),
         with({{QStringLiteral("--timestamp-key"),
                QStringLiteral("FILE"),
                QStringLiteral("the timestamp key (keygen --timestamp)"),
                {QStringLiteral("--key")},
                false},
               {kPublicKey.name,
                kPublicKey.value,
                QStringLiteral("a release public key: only manifests it signed are vouched for"),
                {},
                true},
               {QStringLiteral("--days"),
                QStringLiteral("N"),
                QStringLiteral("expire N days from now (1-%1, default 7)").arg(vantle::kTimestampLongestLife.count()),
                {},
                false},
               {QStringLiteral("--expires"),
                QStringLiteral("TIME"),
                QStringLiteral("expire at this UTC time (2026-12-25T08:00:00Z), within %1 days")
                    .arg(vantle::kTimestampLongestLife.count()),
                {},
                false}},
              true)});
    return all;
}

// ---- what the options say ----

QStringList keyList(const ParsedOptions& given, const QString& name) {
    QStringList keys;
    // Flattens repeated options and comma-separated values into one list in the order given:
    // "--public-key A,B --public-key C" gives A, B, C. Empty parts are dropped, so "A,,B" or a
    // trailing comma adds no empty key. An option not given yields an empty list.
    for (const QString& value : given.values(name)) keys << value.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return keys;
}

QString requiredValue(const ParsedOptions& given, const QString& name, const QString& command) {
    const std::optional<QString> value = given.value(name);
    // An empty value counts as missing. A script that passes --bucket "$DIR" with DIR unset is
    // thus stopped with a usage message and does not go on with an empty path.
    if (!value || value->isEmpty())
        throw UsageError{QStringLiteral("%1 needs %2 (see vantle-publish %1 --help)").arg(command, name)};
    return *value;
}

BucketOptions bucketOptionsOf(const ParsedOptions& given, const vantle::Cancellation& cancellation) {
    BucketOptions options;
    options.endpoint = given.value(QStringLiteral("--endpoint")).value_or(QString());
    options.region = given.value(QStringLiteral("--region")).value_or(QString());
    // Only a pointer is kept, so the cancellation must outlive every use of these options. It is a
    // local of main declared before any command runs, which covers the whole run.
    options.cancellation = &cancellation;
    // Only publish declares this option; for the other commands it is never given and the default
    // held by BucketOptions stays.
    if (const std::optional<QString> seconds = given.value(QStringLiteral("--abandoned-after"))) {
        bool ok = false;
        const qint64 value = seconds->toLongLong(&ok);
        // The whole text has to be a number: "90" passes, "1d" and "1.5" do not. Zero is allowed,
        // a negative age is not.
        if (!ok || value < 0) throw UsageError{QStringLiteral("--abandoned-after needs a number of seconds")};
        options.abandonedAfter = std::chrono::seconds(value);
    }
    return options;
}

QString givenBaseUrl(const ParsedOptions& given) {
    QString url = given.value(QStringLiteral("--base-url")).value_or(QString());
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// Gathers the bucket options for every command but keygen, including those that do not verify
// anything; they then copy the fields they need. An option that the command does not declare is
// simply not given, so its default applies. The command's name is passed along only for the
// message when --bucket is missing.
VerifyOptions whereOf(const ParsedOptions& given, const QString& command, const vantle::ReleaseTarget& target,
                      const vantle::Cancellation& cancellation) {
    VerifyOptions where;
    where.bucket = requiredValue(given, QStringLiteral("--bucket"), command);
    where.id = given.value(QStringLiteral("--id")).value_or(target.appId);
    where.platform = given.value(QStringLiteral("--platform")).value_or(target.platformKey);
    where.channel = given.value(QStringLiteral("--channel")).value_or(QString());
    where.baseUrl = givenBaseUrl(given);
    where.publicKeys = keyList(given, QStringLiteral("--public-key"));
    where.bucketOptions = bucketOptionsOf(given, cancellation);
    where.fetch = given.has(QStringLiteral("--fetch"));
    where.extraCaFile = target.network.extraCaFile;
    return where;
}

// The part common to rollout, halt and resume. The share is left out on purpose, because rollout
// requires it, resume may have it and halt has none; the callers set it themselves.
RolloutOptions rolloutOf(const VerifyOptions& where, const ParsedOptions& given) {
    RolloutOptions options;
    options.bucket = where.bucket;
    options.id = where.id;
    options.platform = where.platform;
    options.channel = where.channel;
    // Stays an optional, so "no key given" can be told apart from a key path when the live release
    // turns out to be signed.
    options.signingKey = given.value(QStringLiteral("--signing-key"));
    options.trustedKeys = keyList(given, QStringLiteral("--trust-key"));
    options.bucketOptions = where.bucketOptions;
    options.dryRun = given.has(QStringLiteral("--dry-run"));
    return options;
}

// ---- the commands ----

struct Context {
    // Everything here is a reference to something main owns, so a Context is valid only during the
    // command's call and must not be stored.
    const vantle::ReleaseTarget& target;
    const vantle::Cancellation& cancellation;
    const ParsedOptions& given;
    // Not const, and so writable even through a const Context: this is how the commands fill in
    // the result.
    Output& out;
};

// Reads and checks every option before publish() is called, so a usage error is thrown while the
// bucket is still untouched. What follows the call only reports, apart from the optional download.
int publishCommand(const Context& context) {
    const ParsedOptions& given = context.given;
    PublishOptions options;
    // Only partly copied into the publish options: fetch and extraCaFile are used further down,
    // for the download after publishing.
    const VerifyOptions where = whereOf(given, QStringLiteral("publish"), context.target, context.cancellation);
    options.bundle = requiredValue(given, QStringLiteral("--bundle"), QStringLiteral("publish"));
    options.bucket = where.bucket;
    options.bucketOptions = where.bucketOptions;
    options.id = where.id;
    options.platform = where.platform;
    options.channel = where.channel;
    options.baseUrl = where.baseUrl;
    // Handed over apart from baseUrl and not merged into it, so that a URL the user gave can still
    // be told from the one built into the tool.
    options.fallbackBaseUrl = context.target.manifestBaseUrl;
    options.moveBaseUrl = given.has(QStringLiteral("--move-base-url"));
    // Checked here because a move without a destination can be recognised from the options alone,
    // before any request is made.
    if (options.moveBaseUrl && options.baseUrl.isEmpty())
        throw UsageError{QStringLiteral("--move-base-url needs --base-url, the new place")};
    options.name = given.value(QStringLiteral("--name")).value_or(QString());
    // Kept optional: absent and empty differ. Without --notes a republished version keeps the
    // notes it has, while --notes "" is a text that was given.
    options.notes = given.value(QStringLiteral("--notes"));
    options.force = given.has(QStringLiteral("--force"));
    options.allowDowngrade = given.has(QStringLiteral("--allow-downgrade"));
    // Absent is passed on as absent and not as 100, because republishing the live version keeps
    // its share unless one is named. Filling in 100 here would widen a running rollout.
    options.rollout = given.number(QStringLiteral("--percent"), 0, 100, QStringLiteral("a percentage from 0 to 100"));
    // Zero is a valid answer (no patches), so the default of 3 applies only when the option is not
    // given at all.
    options.patchFrom =
        given.number(QStringLiteral("--patch-from"), 0, 20, QStringLiteral("a number of releases from 0 to 20"))
            .value_or(3);
    options.keepMetadata = given.has(QStringLiteral("--keep-metadata"));
    options.signingKey = given.value(QStringLiteral("--signing-key"));
    options.trustedKeys = keyList(given, QStringLiteral("--trust-key"));
    options.dryRun = given.has(QStringLiteral("--dry-run"));
    options.cancellation = &context.cancellation;

    // Progress is drawn by overwriting one line, which makes sense only on a terminal. In a log
    // file the control sequences would pile up, so nothing is drawn there.
    const bool terminal = isatty(STDERR_FILENO);
    QString lastLine;
    // Captures the locals by reference, so it must not be called after this function returns;
    // publish() gets it only for the length of the call.
    const auto progress = [&](const QString& step, double fraction) {
        if (!terminal) return;
        // A negative fraction stands for a step of unknown length and shows dots. Otherwise the
        // percentage is cut down to a whole number and padded to three places, so the line does
        // not jump: 0.426 shows as " 42%", 1.0 as "100%".
        const QString line = fraction < 0 ? step + QStringLiteral("...")
                                          : QStringLiteral("%1 %2%").arg(step).arg(int(fraction * 100), 3);
        // Many reports give the same whole percentage; redrawing only on a change keeps the
        // terminal from flickering and being flooded.
        if (line == lastLine) return;
        lastLine = line;
        // Goes back to the start of the line and erases to its end before writing, so a shorter
        // line leaves no remains of a longer one. There is no newline, which is why the line has
        // to be cleared before anything else is said.
        std::fprintf(stderr, "\r\033[K%s", line.toLocal8Bit().constData());
        std::fflush(stderr);
    };
    const auto clearProgress = [&] {
        if (terminal && !lastLine.isEmpty()) std::fprintf(stderr, "\r\033[K");
    };
    Published published;
    try {
        published = publish(options, progress);
    } catch (...) {
        // The error is printed later by main, on the same stream; without this it would be
        // appended to the half-drawn progress line.
        clearProgress();
        // Rethrows the same exception with its type intact, as main picks the exit status by type.
        throw;
    }
    clearProgress();
    // Said only after publish() has returned and the line is cleared, and repeated in the object
    // under "notes".
    for (const QString& note : published.notes) context.out.say(note);
    // The bytes were checked as they were made; what is left is whether they can be fetched.
    const std::optional<QString> unreachable =
        where.fetch && !options.dryRun
            ? fetchProblem(published.url, published.sha256, published.size, where.extraCaFile, &context.cancellation)
            : std::nullopt;
    // Filled in before the outcome of the download is acted on, so a release that went live but
    // cannot be fetched is still described in full beside its "error".
    vantle::Json& result = context.out.result;
    result["dryRun"] = options.dryRun;
    result["version"] = published.version.toStdString();
    result["platform"] = options.platform.toStdString();
    result["channel"] = options.channel.isEmpty() ? "default" : options.channel.toStdString();
    result["rolloutPercent"] = published.rolloutPercent.value_or(100);
    result["previousVersion"] = jsonOptional(published.previousVersion);
    // Derived from whether a signer is known, so "signed" and "signedBy" cannot disagree.
    result["signed"] = published.signedBy.has_value();
    result["signedBy"] = jsonOptional(published.signedBy);
    result["archive"] = published.archivePath.toStdString();
    result["url"] = published.url.toStdString();
    result["sha256"] = published.sha256.toStdString();
    result["manifest"] = published.manifestPath.toStdString();
    result["written"] = jsonList(published.written);
    result["notes"] = jsonList(published.notes);
    // The first arg call fills %1 and %2 together, the number then takes the lowest place left,
    // %3, and the last call fills %4 and %5. A typical line is "published version 1.2.0 to 25 % of
    // the default channel, unsigned". Calls must stay in this order when the text changes.
    QString text =
        QStringLiteral("%1 version %2 to %3 % of the %4 channel%5\n")
            .arg(options.dryRun ? QStringLiteral("would publish") : QStringLiteral("published"), published.version)
            .arg(published.rolloutPercent.value_or(100))
            .arg(channelText(options.channel), published.signedBy ? QStringLiteral(", signed by ") + *published.signedBy
                                                                  : QStringLiteral(", unsigned"));
    text += QStringLiteral("  archive  %1\n  url      %2\n  sha256   %3\n  manifest %4\n")
                .arg(published.archivePath, published.url, published.sha256, published.manifestPath);
    if (published.previousVersion) text += QStringLiteral("  previous %1\n").arg(*published.previousVersion);
    for (const QString& written : published.written)
        text += QStringLiteral("  %1 %2\n")
                    .arg(options.dryRun ? QStringLiteral("would write") : QStringLiteral("wrote"), written);
    // The suggestion is left out when the download was just done, and for a dry run, which left
    // nothing new to fetch.
    if (!where.fetch && !options.dryRun) {
        QString check = QStringLiteral("vantle-publish verify --bucket ") + options.bucket;
        // Repeats only the options the user gave, so the suggested command looks at the same
        // release and stays short. With --channel beta it ends in "--channel beta"; without one,
        // verify falls back on the same defaults as this run did.
        for (const char* flag : {"--endpoint", "--region", "--id", "--platform", "--channel"})
            if (const std::optional<QString> value = given.value(QLatin1String(flag)))
                check += QLatin1Char(' ') + QLatin1String(flag) + QLatin1Char(' ') + *value;
        // Names the key that signed, so that verify also checks the signature and not only the
        // files.
        if (published.signedBy) check += QStringLiteral(" --public-key ") + *published.signedBy;
        text += QStringLiteral("check that installers can fetch it: %1 --fetch\n").arg(check);
    }
    context.out.print(text);
    // The release is already live at this point, so a failed download cannot undo it. The result
    // is printed first and the run then ends with exitStore: a script must not take that status to
    // mean that nothing was published.
    if (unreachable) {
        context.out.say(QStringLiteral("published, but installers cannot fetch it: %1").arg(*unreachable));
        return context.out.finish(exitStore, *unreachable);
    }
    return context.out.finish(exitDone);
}

int verifyCommand(const Context& context) {
    const VerifyOptions where = whereOf(context.given, QStringLiteral("verify"), context.target, context.cancellation);
    // Problems found in the release come back as a list in the report, so all of them can be shown
    // at once; what is thrown instead goes to the handlers in main.
    const VerifyReport report = verifyRelease(where);
    vantle::Json& result = context.out.result;
    putRelease(result, report.release);
    result["sound"] = report.problems.isEmpty();
    result["signatureChecked"] = report.signatureChecked;
    result["problems"] = jsonList(report.problems);
    // verify writes nothing, yet the key is there as an empty array, so a reader can treat the
    // objects of all bucket commands alike. status and prune do the same.
    result["written"] = vantle::Json::array();
    for (const QString& problem : report.problems) context.out.say(problem);
    if (!report.problems.isEmpty()) {
        // The last place takes an "s" or nothing: one problem gives "(1 problem)", two give "(2
        // problems)". The message goes out twice, with "refused: " for people and without it as
        // the object's "error".
        const QString message = QStringLiteral("the release in %1 would not install (%2 problem%3)")
                                    .arg(where.bucket)
                                    .arg(report.problems.size())
                                    .arg(report.problems.size() == 1 ? QString() : QStringLiteral("s"));
        context.out.say(QStringLiteral("refused: ") + message);
        return context.out.finish(exitRefused, message);
    }
    QString text =
        QStringLiteral("ok: the release in %1 is sound (version %2, %3 channel, %4)\n")
            .arg(where.bucket, report.release.version, channelText(report.release.channel), shareText(report.release));
    // Whether a signature was checked is kept apart from whether the release carries one. "sound"
    // alone says nothing about who made the release, so the text names the signer or says that
    // none was checked and why.
    if (report.signatureChecked)
        text += QStringLiteral("signed by %1\n").arg(report.release.signedBy.value_or(QString()));
    else
        text +=
            QStringLiteral("no signature was checked: %1; give --public-key KEY to check who signed it\n")
                .arg(report.release.isSigned ? QStringLiteral("the release carries signatures, but no key was given")
                                             : QStringLiteral("the release is unsigned"));
    context.out.print(text);
    // The object says it too; people reading --json's messages are told on standard error.
    if (!report.signatureChecked && context.out.json)
        context.out.say(QStringLiteral("no signature was checked (no --public-key)"));
    return context.out.finish(exitDone);
}

int statusCommand(const Context& context) {
    const VerifyOptions where = whereOf(context.given, QStringLiteral("status"), context.target, context.cancellation);
    const std::vector<ReleaseStatus> releases = status(where);
    vantle::Json list = vantle::Json::array();
    QString text;
    for (const ReleaseStatus& release : releases) {
        // Each release gets an object of its own, as there may be several; the run's result only
        // holds the list.
        vantle::Json object = vantle::Json::object();
        putRelease(object, release);
        object["manifest"] = release.manifestKey.toStdString();
        list.push_back(std::move(object));
        // Four outcomes: unsigned; signed by a key that was given; signed with no keys given to
        // compare, so just "signed"; and signed, but by none of those given. The last two are kept
        // apart because only the last one should worry the reader.
        QString signer = QStringLiteral("unsigned");
        if (release.isSigned)
            signer = release.signedBy
                         ? QStringLiteral("signed by ") + *release.signedBy
                         : (where.publicKeys.isEmpty() ? QStringLiteral("signed")
                                                       : QStringLiteral("signed, by none of the keys given"));
        text += QStringLiteral("%1  %2  %3  %4  previous %5  %6\n")
                    .arg(release.platform, channelText(release.channel), release.version, shareText(release),
                         release.previousVersion.value_or(QStringLiteral("none")), signer);
    }
    // A bucket without manifests is an answer and not a failure: the run ends with exitDone and
    // "releases" is an empty array.
    if (releases.empty()) text = QStringLiteral("no manifest of %1 in %2\n").arg(where.id, where.bucket);
    context.out.result["releases"] = std::move(list);
    context.out.result["written"] = vantle::Json::array();
    context.out.print(text);
    return context.out.finish(exitDone);
}

// The common ending of rollout, halt and resume. It finishes the output, so a caller may return
// its code or say more on standard error, but must not add to the result afterwards.
int shareResult(const Context& context, const RolloutChange& change, bool dryRun, const QString& what) {
    vantle::Json& result = context.out.result;
    // The state after the change lies at the top level, where verify has it too; the former state
    // is nested under "before" with the same keys. In a dry run "after" is the state the change
    // would lead to.
    putRelease(result, change.after);
    vantle::Json before = vantle::Json::object();
    putRelease(before, change.before);
    result["before"] = std::move(before);
    result["dryRun"] = dryRun;
    result["manifest"] = change.manifestPath.toStdString();
    result["written"] = jsonList(change.written);
    result["removed"] = jsonList(change.removed);
    result["notes"] = jsonList(change.notes);
    for (const QString& note : change.notes) context.out.say(note);
    // The caller's word opens the line: "rollout of 1.4.0: 10 % → 50 %" or "halted 1.4.0: 100 % →
    // halted (had 100 %)". A dry run puts "would be " in front.
    QString text = QStringLiteral("%1%2 %3: %4 → %5\n")
                       .arg(dryRun ? QStringLiteral("would be ") : QString(), what, change.after.version,
                            shareText(change.before), shareText(change.after));
    for (const QString& written : change.written)
        text +=
            QStringLiteral("  %1 %2\n").arg(dryRun ? QStringLiteral("would write") : QStringLiteral("wrote"), written);
    for (const QString& removed : change.removed)
        text += QStringLiteral("  %1 %2\n")
                    .arg(dryRun ? QStringLiteral("would remove") : QStringLiteral("removed"), removed);
    context.out.print(text);
    return context.out.finish(exitDone);
}

int rolloutCommand(const Context& context) {
    const VerifyOptions where = whereOf(context.given, QStringLiteral("rollout"), context.target, context.cancellation);
    RolloutOptions options = rolloutOf(where, context.given);
    const std::optional<int> percent =
        context.given.number(QStringLiteral("--percent"), 0, 100, QStringLiteral("a percentage from 0 to 100"));
    // Tests whether a share was given and not its value, so --percent 0 is accepted as a share of
    // its own.
    if (!percent) throw UsageError{QStringLiteral("rollout needs --percent (see vantle-publish rollout --help)")};
    options.percent = *percent;
    // Arguments may be evaluated in any order, which does no harm here: dryRun is read from
    // options that were complete before the call.
    return shareResult(context, setRollout(options), options.dryRun, QStringLiteral("rollout of"));
}

int haltCommand(const Context& context) {
    const VerifyOptions where = whereOf(context.given, QStringLiteral("halt"), context.target, context.cancellation);
    const RolloutOptions options = rolloutOf(where, context.given);
    // Kept in a variable, as the versions are needed once more after shareResult has used it.
    const RolloutChange change = halt(options);
    // The code is held back so that the explanation below can follow the result. That explanation
    // goes to standard error and leaves the object, already printed, as it is.
    const int code = shareResult(context, change, options.dryRun, QStringLiteral("halted"));
    context.out.say(QStringLiteral("machines that have not taken %1 are served %2; those that took it keep it")
                        .arg(change.after.version, change.after.previousVersion.value_or(QString())));
    return code;
}

int resumeCommand(const Context& context) {
    const VerifyOptions where = whereOf(context.given, QStringLiteral("resume"), context.target, context.cancellation);
    ResumeOptions options;
    options.where = rolloutOf(where, context.given);
    // Passed on as an optional: absent means the share the release had before the halt, so no
    // default may be filled in here.
    options.percent =
        context.given.number(QStringLiteral("--percent"), 0, 100, QStringLiteral("a percentage from 0 to 100"));
    return shareResult(context, resume(options), options.where.dryRun, QStringLiteral("resumed"));
}

int pruneCommand(const Context& context) {
    const VerifyOptions where = whereOf(context.given, QStringLiteral("prune"), context.target, context.cancellation);
    const bool dryRun = context.given.has(QStringLiteral("--dry-run"));
    // Takes the verify options as they are, because the release is verified first, and the dry-run
    // flag beside them. The list that comes back holds what was removed or, in a dry run, what
    // would be.
    const QStringList removed = prune(where, dryRun);
    context.out.result["dryRun"] = dryRun;
    context.out.result["removed"] = jsonList(removed);
    context.out.result["written"] = vantle::Json::array();
    QString text;
    for (const QString& path : removed)
        text +=
            QStringLiteral("%1 %2\n").arg(dryRun ? QStringLiteral("would remove") : QStringLiteral("removed"), path);
    // Nothing to remove still counts as done, so a scheduled prune does not fail on a tidy bucket.
    if (removed.isEmpty()) text = QStringLiteral("nothing to prune\n");
    context.out.print(text);
    return context.out.finish(exitDone);
}

// Has two modes, showing the public key of an existing file or making a new key. It never calls
// whereOf, so it needs no --bucket.
int keygenCommand(const Context& context) {
    const ParsedOptions& given = context.given;
    // Decides what a new key is for, and so its file name. When a file is shown, the use is read
    // from that file instead.
    const KeyUse use = given.has(QStringLiteral("--timestamp")) ? KeyUse::timestamp : KeyUse::release;
    vantle::Json& result = context.out.result;
    if (const std::optional<QString> file = given.value(QStringLiteral("--show-public"))) {
        // Refused before the key file is opened: one option asks to read a key and the other to
        // make one, and picking either silently would surprise the user.
        if (given.has(QStringLiteral("--out")))
            throw UsageError{QStringLiteral("--show-public and --out exclude each other")};
        const SigningKey key(*file);
        // A key file may carry no mark of its use; it is then reported as "unmarked" and not
        // passed off as a release key.
        const QString kind = key.use() == KeyUse::timestamp ? QStringLiteral("timestamp")
                             : key.use() == KeyUse::release ? QStringLiteral("release")
                                                            : QStringLiteral("unmarked");
        // The path of the file as the user gave it. The secret half is never put into the output,
        // only "publicKey" below.
        result["key"] = file->toStdString();
        result["use"] = kind.toStdString();
        result["publicKey"] = key.publicKey().toStdString();
        result["written"] = vantle::Json::array();
        context.out.print(QStringLiteral("public key  %1  (%2 key %3)\n").arg(key.publicKey(), kind, *file));
        return context.out.finish(exitDone);
    }
    const QString dir = requiredValue(given, QStringLiteral("--out"), QStringLiteral("keygen"));
    // Needed only for the dry run's check and message; a real run reports the path that
    // generateSigningKey returns. The names have to match the ones it uses, or the dry run would
    // announce the wrong file.
    const QString path = QDir(dir).filePath(use == KeyUse::timestamp ? QStringLiteral("timestamp-signing.key")
                                                                     : QStringLiteral("release-signing.key"));
    result["use"] = use == KeyUse::timestamp ? "timestamp" : "release";
    if (given.has(QStringLiteral("--dry-run"))) {
        // The dry run does not reach generateSigningKey, so the conditions that would stop a real
        // run are checked here: the folder must lie outside a bucket and the file must not exist
        // yet. No public key is reported, as none has been made.
        requireOutsideBucket(dir);
        if (QFileInfo::exists(path))
            throw vantle::StateFailure(QStringLiteral("%1 already exists; a key is never overwritten").arg(path));
        result["dryRun"] = true;
        result["written"] = jsonList({path});
        context.out.print(QStringLiteral("would write %1\n").arg(path));
        return context.out.finish(exitDone);
    }
    const NewKey key = generateSigningKey(dir, use);
    result["dryRun"] = false;
    // Despite its name this key holds the path of the private key file and not its contents, so
    // the object can be logged without giving the secret away.
    result["privateKey"] = key.path.toStdString();
    result["publicKey"] = key.publicKey.toStdString();
    result["written"] = jsonList({key.path});
    context.out.print(
        QStringLiteral("private key %1 (keep it out of the bucket)\npublic key  %2\n").arg(key.path, key.publicKey));
    return context.out.finish(exitDone);
}

int timestampCommand(const Context& context) {
    const ParsedOptions& given = context.given;
    const VerifyOptions where = whereOf(given, QStringLiteral("timestamp"), context.target, context.cancellation);
    TimestampOptions options;
    // Only the bucket, the id and the store's options are carried over. One run covers every
    // manifest of the app, so a single platform or channel is not passed on.
    options.bucket = where.bucket;
    options.id = where.id;
    options.bucketOptions = where.bucketOptions;
    options.keyPath = requiredValue(given, QStringLiteral("--timestamp-key"), QStringLiteral("timestamp"));
    options.releasePublicKeys = where.publicKeys;
    options.dryRun = given.has(QStringLiteral("--dry-run"));
    // The limit comes from the same constant as the numbers in the help text, so the two change
    // together.
    const int longest = int(vantle::kTimestampLongestLife.count());
    // Without --days the value already in the options stays; it is overwritten only by a number
    // between 1 and the limit.
    if (const std::optional<int> days =
            given.number(QStringLiteral("--days"), 1, longest, QStringLiteral("a number from 1 to %1").arg(longest)))
        options.days = *days;
    if (const std::optional<QString> expires = given.value(QStringLiteral("--expires"))) {
        // Both say when the timestamps end, so giving both is an error and neither takes
        // precedence.
        if (given.has(QStringLiteral("--days")))
            throw UsageError{QStringLiteral("--days and --expires exclude each other")};
        options.expires = vantle::parseUtcTime(*expires);
        // parseUtcTime gives an empty result for text it cannot read. Going on with it would look
        // as if --expires had not been given, and the timestamps would quietly get another
        // lifetime.
        if (!options.expires) throw UsageError{QStringLiteral("--expires needs a UTC time as 2026-12-25T08:00:00Z")};
    }
    const TimestampRun run = writeTimestamps(options);
    vantle::Json written = vantle::Json::array();
    QString text;
    for (const WrittenTimestamp& stamp : run.written) {
        // Here "written" lists objects and not plain names as for the other commands, because the
        // counter and the expiry matter to whoever monitors the runs. Each inner pair becomes one
        // member.
        written.push_back({{"object", stamp.key.toStdString()},
                           {"platform", stamp.platform.toStdString()},
                           {"counter", stamp.counter},
                           {"expires", vantle::formatUtcTime(stamp.expires).toStdString()}});
        text += QStringLiteral("%1 %2: counter %3, expires %4\n")
                    .arg(options.dryRun ? QStringLiteral("would timestamp") : QStringLiteral("timestamped"), stamp.key)
                    .arg(stamp.counter)
                    .arg(vantle::formatUtcTime(stamp.expires));
    }
    context.out.result["dryRun"] = options.dryRun;
    context.out.result["written"] = std::move(written);
    context.out.result["refused"] = jsonList(run.refused);
    context.out.print(text);
    for (const QString& line : run.refused) context.out.say(line);
    // A run can succeed in part: the manifests that could be vouched for have their timestamps,
    // and the rest are listed under "refused". The status is exitRefused all the same, so a
    // scheduled job notices, and "written" shows what was done.
    if (!run.refused.isEmpty()) {
        const QString message = QStringLiteral("%1 manifest%2 not vouched for; their timestamps are as they were")
                                    .arg(run.refused.size())
                                    .arg(run.refused.size() == 1 ? QString() : QStringLiteral("s"));
        context.out.say(QStringLiteral("refused: ") + message);
        return context.out.finish(exitRefused, message);
    }
    return context.out.finish(exitDone);
}

using CommandRun = std::function<int(const Context&)>;

// Serves both as the test for a command name and as the way to run it. The names must match those
// in commands(): main looks up the syntax without checking that it was found, so a name known only
// here would make it read past the end of the list.
CommandRun runnerFor(const QString& name) {
    if (name == QStringLiteral("publish")) return publishCommand;
    if (name == QStringLiteral("verify")) return verifyCommand;
    if (name == QStringLiteral("status")) return statusCommand;
    if (name == QStringLiteral("rollout")) return rolloutCommand;
    if (name == QStringLiteral("halt")) return haltCommand;
    if (name == QStringLiteral("resume")) return resumeCommand;
    if (name == QStringLiteral("prune")) return pruneCommand;
    if (name == QStringLiteral("keygen")) return keygenCommand;
    if (name == QStringLiteral("timestamp")) return timestampCommand;
    // An empty function, which main tests as false to tell that the word is not a command.
    return {};
}

// The failure's message and exit status, as the kind of failure says.
int failed(Output& out, int code, const QString& message) {
    // The prefix tells people whether the tool declined on purpose or something went wrong; the
    // object's "error" carries the bare message, as there the exit code makes the difference.
    out.say((code == exitRefused ? QStringLiteral("refused: ") : QStringLiteral("error: ")) + message);
    return out.finish(code, message);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to exist before arguments() is read and before anything that uses Qt's event loop, and
    // it lives until main returns.
    QCoreApplication app(argc, argv);
    vantle::silenceProcessLog();  // the installer's log is the installer's, not ours
    // Drops the program's own name, so the first entry is a command or an option.
    QStringList args = QCoreApplication::arguments().mid(1);
    // Declared ahead of the signal handling and of every command, as both keep referring to it
    // until the run is over.
    vantle::Cancellation cancellation;
    // Cancelled through the loop, so the run unwinds and removes its staging folder
    // instead of leaving a partial archive in the bucket.
    vantle::onTerminationSignals(cancellation, {SIGINT, SIGTERM}, [&cancellation] { cancellation.request(); });
    // The release target this tool was built with gives the defaults.
    const vantle::ReleaseTarget target = vantle::config::builtReleaseTarget();
    // Must stay alive and unchanged for the rest of main: the syntax chosen below is a reference
    // into it.
    const std::vector<CommandSyntax> all = commands(target);
    Output out;
    // Looked up in the raw arguments, ahead of the parser, so that failures before or during
    // parsing also come out as an object.
    out.json = args.contains(QStringLiteral("--json"));
    // Taken before the command too, as every command takes it.
    while (!args.isEmpty() && args.first() == QStringLiteral("--json")) args.append(args.takeFirst());
    if (args == QStringList{QStringLiteral("--json")}) args.clear();

    if (args.isEmpty() || args == QStringList{QStringLiteral("--help")} || args == QStringList{QStringLiteral("-h")} ||
        args.first() == QStringLiteral("help")) {
        // Only "help" can have a second word here. "help rollout" is rewritten to "rollout --help"
        // and goes the normal way; with more words, or none, the overview is printed.
        if (args.size() == 2)
            args = {args.last(), QStringLiteral("--help")};  // help COMMAND
        else {
            std::printf("%s", overviewHelp(all).toLocal8Bit().constData());
            // The text is the same, but the status is not: calling the tool without arguments is a
            // usage error, while asking for help succeeds.
            return args.isEmpty() ? exitUsage : exitDone;
        }
    }
    // Answered here because it is no command: it has no entry in the table and takes no options
    // besides --json.
    if (args.first() == QStringLiteral("--version")) {
        out.command = QStringLiteral("version");
        out.result["version"] = vantle::config::installerVersion;
        out.print(QStringLiteral("vantle-publish %1\n").arg(QLatin1String(vantle::config::installerVersion)));
        return out.finish(exitDone);
    }
    // The older spellings: options alone publish, --verify verifies.
    QString name = args.first();
    // The order of these tests matters. A command's name wins; then --verify anywhere among the
    // arguments; then any leading option means publish. So "--bundle Foo.app --bucket out"
    // publishes and "--verify --bucket out" verifies. The name is removed from the arguments, so
    // the parser sees options only.
    if (runnerFor(name)) {
        args.removeFirst();
    } else if (args.removeAll(QStringLiteral("--verify")) > 0) {
        // removeAll has already taken the old spelling out of the arguments, as the verify command
        // does not declare it.
        name = QStringLiteral("verify");
    } else if (name.startsWith(QLatin1Char('-'))) {
        // Nothing is removed here: the first argument is itself one of publish's options.
        name = QStringLiteral("publish");
    } else {
        // Set even for a word that is no command, so the object shows what was typed.
        out.command = name;
        return failed(out, exitUsage, QStringLiteral("unknown command \"%1\" (see vantle-publish --help)").arg(name));
    }
    out.command = name;
    const CommandSyntax& syntax =
        *std::find_if(all.begin(), all.end(), [&name](const CommandSyntax& c) { return c.name == name; });
    // The first handler that fits wins, so they stand from the particular to the general. A new
    // kind of failure that derives from vantle::Failure or std::exception has to be caught above
    // those two, or it would get their general status.
    try {
        const ParsedOptions given = parseOptions(syntax, args);
        // Comes before the command runs, because the commands themselves demand their required
        // options: "publish --help" must work without --bundle or --bucket.
        if (given.has(QStringLiteral("--help"))) {
            std::printf("%s", helpOf(syntax).toLocal8Bit().constData());
            return exitDone;
        }
        // The Context is a temporary that lasts until the call returns, which is as long as the
        // command needs it.
        return runnerFor(name)(Context{target, cancellation, given, out});
    } catch (const UsageError& usage) {
        return failed(out, exitUsage, usage.message);
    } catch (const vantle::CancelledFailure&) {
        return failed(out, exitStore, QStringLiteral("interrupted; the bucket is as it was"));
    } catch (const UsageFailure& usage) {
        return failed(out, exitUsage, usage.message());
    } catch (const Refused& refused) {
        return failed(out, exitRefused, refused.message());
    } catch (const BucketChanged& changed) {
        // Has an exit status of its own, so a script can tell a bucket that changed in the
        // meantime, where starting over makes sense, from a refusal or a failing store.
        return failed(out, exitChanged, changed.message());
    } catch (const vantle::StateFailure& failure) {
        return failed(out, exitStore, failure.message());
    } catch (const vantle::Failure& failure) {
        return failed(out, exitStore, failure.text());
    } catch (const std::exception& error) {
        return failed(out, exitStore, QString::fromLocal8Bit(error.what()));
    }
}
