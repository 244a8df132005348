// vantle-publish: command line for the release tooling.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

#include "build_config.h"
#include "publish/publisher.h"
#include "publish/signing_key.h"
#include "publish/timestamper.h"
#include "release/release_timestamp.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/logger.h"
#include "shared/termination_signals.h"

namespace {

const char kHelp[] =
    "usage: vantle-publish --bundle PATH/Foo.app --bucket DIR|s3://BUCKET[/PREFIX] [options]\n"
    "       vantle-publish --verify --bucket DIR|s3://... [--id ID] [--platform KEY] [--base-url URL]\n"
    "                      [--public-key KEY]...\n"
    "       vantle-publish prune --bucket DIR|s3://... [--id ID] [--platform KEY] [--base-url URL]\n"
    "       vantle-publish keygen --out DIR [--timestamp]\n"
    "       vantle-publish rollout --bucket DIR|s3://... --percent N [--signing-key FILE] [--channel NAME]\n"
    "       vantle-publish timestamp --bucket DIR|s3://... --key FILE --public-key KEY [--days N |\n"
    "                      --expires TIME] [--id ID]\n"
    "\n"
    "Publishes an app bundle into a bucket the way the installer reads it: a zip archive\n"
    "with the bundle as its only top-level entry, its file index (ARCHIVE.index), and\n"
    "ID/manifest.KEY.json naming both with their SHA-256. The manifest is replaced only once\n"
    "the archive is complete, and no archive a manifest names is ever replaced.\n"
    "\n"
    "  --bundle PATH     the .app folder to publish (or a link to it); its Contents/Info.plist\n"
    "                    gives the version. Refused: links out of the bundle, set-user-id,\n"
    "                    set-group-id or world-writable entries\n"
    "  --bucket DIR      the bucket folder (as served under the base URL)\n"
    "  --bucket s3://BUCKET[/PREFIX]\n"
    "                    an S3 bucket (objects under PREFIX/); credentials from AWS_ACCESS_KEY_ID,\n"
    "                    AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN\n"
    "  --endpoint URL    an S3-compatible store's URL (buckets addressed by path; plain http only\n"
    "                    on loopback); default: AWS\n"
    "  --region REGION   the bucket's region (default: AWS_REGION, AWS_DEFAULT_REGION, us-east-1)\n"
    "  --abandoned-after SECONDS\n"
    "                    an unfinished S3 upload of this platform's archives older than this\n"
    "                    was left by a killed publisher and is aborted (default: 86400)\n"
    "  --name NAME       display name in the manifest (default: the bundle's name without .app);\n"
    "                    the installer looks for an installed copy at NAME.app\n"
    "  --id ID           application id (default: %s)\n"
    "  --platform KEY    platform key (default: %s)\n"
    "  --base-url URL    URL under which DIR is served (default: %s)\n"
    "  --notes TEXT      release notes\n"
    "  --force           publish other bytes under an already published version (as a new\n"
    "                    archive; the old one stays until prune); also allows a downgrade\n"
    "  --allow-downgrade publish a lower version than the manifest's, and sign that it may\n"
    "                    replace a higher installed one (else keyed installers refuse it)\n"
    "  --rollout PERCENT publish to PERCENT %% of machines (0-99); the others keep or get the\n"
    "                    release published now, kept in the manifest as \"previous\"\n"
    "  --channel NAME    publish to a channel (manifest.<platform>.NAME.json; the app picks its\n"
    "                    channel); also for --verify, prune and rollout\n"
    "  --patch-from K    make binary patches of the release's files against the last K published\n"
    "                    releases (default 3; 0: none), fetched by updates in place of the files\n"
    "  --keep-metadata   keep the bundle's extended attributes and resource forks in the archive\n"
    "                    (macOS; each becomes a __MACOSX entry, and updates by delta then take\n"
    "                    the whole archive); quarantine flags and access lists never go in\n"
    "  --signing-key FILE  sign the release with this private key (made by keygen, mode 0600);\n"
    "                    what it carries over from the live release (the previous one of a\n"
    "                    rollout, a downgrade's bound) must verify with it first\n"
    "  --trust-key KEY   with --signing-key, also for rollout: the live release may be signed\n"
    "                    by this public key too (the old key of a rotation; repeatable)\n"
    "  --verify          check a published release the way the installer uses it: manifest,\n"
    "                    archive, digest, extraction, the bundle, its links and modes, its version\n"
    "  --public-key KEY  with --verify: the release must be signed by this key (repeatable, or\n"
    "                    comma-separated as in the installer's VANTLE_RELEASE_PUBLIC_KEYS)\n"
    "  --help            this text\n"
    "\n"
    "prune removes this platform's archives the manifest no longer names (after --force),\n"
    "once the release verifies. keygen writes a new Ed25519 private key to\n"
    "DIR/release-signing.key (mode 0600, never overwritten) and prints its public key for\n"
    "VANTLE_RELEASE_PUBLIC_KEYS. Keep the key out of the bucket. keygen --timestamp writes\n"
    "DIR/timestamp-signing.key instead, for VANTLE_TIMESTAMP_PUBLIC_KEYS.\n"
    "timestamp signs, for each manifest of the app, that it is current until TIME (UTC,\n"
    "yyyy-MM-ddTHH:mm:ssZ) or N days from now (default 7, at most 31), as\n"
    "manifest.<platform>.timestamp beside it; installers built with timestamp keys refuse a\n"
    "manifest without a fresh one. It vouches only for manifests the release keys given with\n"
    "--public-key signed, never for one older than it vouched for before, and keeps its\n"
    "counter in FILE.state beside the key. Run it after every publish and at least daily.\n"
    "\n"
    "Exit status: 0 done; 3 refused: the release would break or is not allowed (a live\n"
    "release whose signatures do not verify, a key of the wrong use), nothing was written;\n"
    "1 any other failure or bad usage.\n";

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "vantle-publish: error: %s\n", message.toLocal8Bit().constData());
    std::exit(1);
}

// The release would break, or is not allowed: nothing was written.
[[noreturn]] void refuse(const QString& message) {
    std::fprintf(stderr, "vantle-publish: refused: %s\n", message.toLocal8Bit().constData());
    std::exit(3);
}

void say(const QString& line) { std::fprintf(stderr, "vantle-publish: %s\n", line.toLocal8Bit().constData()); }

// The next argument, the value of flag.
QString takeValue(QStringList& args, const QString& flag) {
    if (args.isEmpty()) fail(flag + QStringLiteral(" needs a value"));
    return args.takeFirst();
}

// The next argument as a whole number from lowest to highest; else "<flag> needs <what>".
int takeNumber(QStringList& args, const QString& flag, int lowest, int highest, const QString& what) {
    bool ok = false;
    const int number = takeValue(args, flag).toInt(&ok);
    if (!ok || number < lowest || number > highest) fail(flag + QStringLiteral(" needs ") + what);
    return number;
}

// Where a bucket command works: the flags every one of them takes. False when flag is
// another one.
bool takeBucketFlag(const QString& flag, QStringList& args, QString& bucket, QString& id,
                    vantle::publish::BucketOptions& options) {
    if (flag == QStringLiteral("--bucket"))
        bucket = takeValue(args, flag);
    else if (flag == QStringLiteral("--id"))
        id = takeValue(args, flag);
    else if (flag == QStringLiteral("--endpoint"))
        options.endpoint = takeValue(args, flag);
    else if (flag == QStringLiteral("--region"))
        options.region = takeValue(args, flag);
    else
        return false;
    return true;
}

// vantle-publish rollout …
int rolloutCommand(QStringList args, const vantle::ReleaseTarget& target, vantle::Cancellation& cancellation) {
    vantle::publish::RolloutOptions options;
    options.id = target.appId;
    options.platform = target.platformKey;
    options.bucketOptions.cancellation = &cancellation;
    bool percentGiven = false;
    const auto value = [&args](const QString& flag) { return takeValue(args, flag); };
    while (!args.isEmpty()) {
        const QString flag = args.takeFirst();
        if (takeBucketFlag(flag, args, options.bucket, options.id, options.bucketOptions)) {
            continue;
        } else if (flag == QStringLiteral("--percent")) {
            options.percent = takeNumber(args, flag, 0, 100, QStringLiteral("a percentage from 0 to 100"));
            percentGiven = true;
        } else if (flag == QStringLiteral("--signing-key")) {
            options.signingKey = value(flag);
        } else if (flag == QStringLiteral("--trust-key")) {
            options.trustedKeys << value(flag).split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (flag == QStringLiteral("--channel")) {
            options.channel = value(flag);
        } else if (flag == QStringLiteral("--platform")) {
            options.platform = value(flag);
        } else {
            fail(QStringLiteral("unknown option %1 (see --help)").arg(flag));
        }
    }
    if (options.bucket.isEmpty() || !percentGiven)
        fail(QStringLiteral("usage: vantle-publish rollout --bucket DIR|s3://... --percent N [--signing-key FILE]"));
    try {
        vantle::publish::setRollout(options);
        std::printf("rollout set to %d%%\n", options.percent);
        return 0;
    } catch (const vantle::publish::Refused& refused) {
        refuse(refused.message());
    } catch (const vantle::Failure& failure) {
        fail(failure.message());
    }
}

// vantle-publish timestamp …
int timestampCommand(QStringList args, const vantle::ReleaseTarget& target, vantle::Cancellation& cancellation) {
    vantle::publish::TimestampOptions options;
    options.id = target.appId;
    options.bucketOptions.cancellation = &cancellation;
    bool daysGiven = false;
    const auto value = [&args](const QString& flag) { return takeValue(args, flag); };
    while (!args.isEmpty()) {
        const QString flag = args.takeFirst();
        if (takeBucketFlag(flag, args, options.bucket, options.id, options.bucketOptions)) {
            continue;
        } else if (flag == QStringLiteral("--key")) {
            options.keyPath = value(flag);
        } else if (flag == QStringLiteral("--public-key")) {
            options.releasePublicKeys << value(flag).split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (flag == QStringLiteral("--days")) {
            options.days =
                takeNumber(args, flag, 1, int(vantle::kTimestampLongestLife.count()),
                           QStringLiteral("a number from 1 to %1").arg(vantle::kTimestampLongestLife.count()));
            daysGiven = true;
        } else if (flag == QStringLiteral("--expires")) {
            options.expires = vantle::parseUtcTime(value(flag));
            if (!options.expires) fail(QStringLiteral("--expires needs a UTC time as 2026-12-25T08:00:00Z"));
        } else {
            fail(QStringLiteral("unknown option %1 (see --help)").arg(flag));
        }
    }
    if (options.bucket.isEmpty() || options.keyPath.isEmpty())
        fail(
            QStringLiteral("usage: vantle-publish timestamp --bucket DIR|s3://... --key FILE --public-key KEY "
                           "[--days N | --expires TIME] [--id ID]"));
    if (daysGiven && options.expires) fail(QStringLiteral("--days and --expires exclude each other"));
    try {
        const vantle::publish::TimestampRun run = vantle::publish::writeTimestamps(options);
        for (const auto& stamp : run.written)
            std::printf("timestamped %s: counter %llu, expires %s\n", stamp.key.toLocal8Bit().constData(),
                        static_cast<unsigned long long>(stamp.counter),
                        vantle::formatUtcTime(stamp.expires).toLatin1().constData());
        for (const QString& line : run.refused) say(line);
        if (!run.refused.isEmpty())
            refuse(QStringLiteral("%1 manifest%2 not vouched for; their timestamps are as they were")
                       .arg(run.refused.size())
                       .arg(run.refused.size() == 1 ? QString() : QStringLiteral("s")));
        return 0;
    } catch (const vantle::CancelledFailure&) {
        fail(QStringLiteral("interrupted"));
    } catch (const vantle::publish::Refused& refused) {
        refuse(refused.message());
    } catch (const vantle::Failure& failure) {
        fail(failure.message());
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vantle::silenceProcessLog();  // the installer's log is the installer's, not ours
    QStringList args = QCoreApplication::arguments().mid(1);
    vantle::Cancellation cancellation;
    // Cancelled through the loop, so the run unwinds and removes its staging folder
    // instead of leaving a partial archive in the bucket.
    vantle::onTerminationSignals(cancellation, {SIGINT, SIGTERM}, [&cancellation] { cancellation.request(); });
    // The release target this tool was built with gives the defaults.
    const vantle::ReleaseTarget target = vantle::config::builtReleaseTarget();
    vantle::publish::PublishOptions options;
    options.id = target.appId;
    options.platform = target.platformKey;
    options.baseUrl = target.manifestBaseUrl;
    options.cancellation = &cancellation;
    QStringList publicKeys;
    bool verify = false, prune = false;
    if (!args.isEmpty() && args.first() == QStringLiteral("keygen")) {
        args.removeFirst();
        const bool timestampKey = args.removeAll(QStringLiteral("--timestamp")) > 0;
        if (args.size() != 2 || args.first() != QStringLiteral("--out"))
            fail(QStringLiteral("usage: vantle-publish keygen --out DIR [--timestamp]"));
        try {
            const auto key = vantle::publish::generateSigningKey(
                args.last(), timestampKey ? vantle::publish::KeyUse::timestamp : vantle::publish::KeyUse::release);
            std::printf("private key %s (keep it out of the bucket)\npublic key  %s\n",
                        key.path.toLocal8Bit().constData(), key.publicKey.toLatin1().constData());
            return 0;
        } catch (const vantle::StateFailure& failure) {
            fail(failure.message());
        }
    }
    if (!args.isEmpty() && args.first() == QStringLiteral("rollout")) {
        args.removeFirst();
        return rolloutCommand(args, target, cancellation);
    }
    if (!args.isEmpty() && args.first() == QStringLiteral("timestamp")) {
        args.removeFirst();
        return timestampCommand(args, target, cancellation);
    }
    if (!args.isEmpty() && args.first() == QStringLiteral("prune")) {
        args.removeFirst();
        prune = true;
    }
    auto value = [&](const QString& flag) {
        if (args.isEmpty()) fail(flag + QStringLiteral(" needs a value"));
        return args.takeFirst();
    };
    while (!args.isEmpty()) {
        const QString flag = args.takeFirst();
        if (flag == QStringLiteral("--help") || flag == QStringLiteral("-h")) {
            std::printf(kHelp, qPrintable(target.appId), qPrintable(target.platformKey),
                        qPrintable(target.manifestBaseUrl));
            return 0;
        } else if (flag == QStringLiteral("--bundle")) {
            options.bundle = value(flag);
        } else if (flag == QStringLiteral("--bucket")) {
            options.bucket = value(flag);
        } else if (flag == QStringLiteral("--endpoint")) {
            options.bucketOptions.endpoint = value(flag);
        } else if (flag == QStringLiteral("--region")) {
            options.bucketOptions.region = value(flag);
        } else if (flag == QStringLiteral("--abandoned-after")) {
            bool ok = false;
            const qint64 seconds = value(flag).toLongLong(&ok);
            if (!ok || seconds < 0) fail(QStringLiteral("--abandoned-after needs a number of seconds"));
            options.bucketOptions.abandonedAfter = std::chrono::seconds(seconds);
        } else if (flag == QStringLiteral("--name")) {
            options.name = value(flag);
        } else if (flag == QStringLiteral("--id")) {
            options.id = value(flag);
        } else if (flag == QStringLiteral("--platform")) {
            options.platform = value(flag);
        } else if (flag == QStringLiteral("--base-url")) {
            options.baseUrl = value(flag);
            while (options.baseUrl.endsWith(QLatin1Char('/'))) options.baseUrl.chop(1);
        } else if (flag == QStringLiteral("--notes")) {
            options.notes = value(flag);
        } else if (flag == QStringLiteral("--signing-key")) {
            options.signingKey = value(flag);
        } else if (flag == QStringLiteral("--public-key")) {
            publicKeys << value(flag).split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (flag == QStringLiteral("--trust-key")) {
            options.trustedKeys << value(flag).split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (flag == QStringLiteral("--force")) {
            options.force = true;
        } else if (flag == QStringLiteral("--allow-downgrade")) {
            options.allowDowngrade = true;
        } else if (flag == QStringLiteral("--rollout")) {
            options.rollout = takeNumber(args, flag, 0, 100, QStringLiteral("a percentage from 0 to 100"));
        } else if (flag == QStringLiteral("--channel")) {
            options.channel = value(flag);
        } else if (flag == QStringLiteral("--patch-from")) {
            options.patchFrom = takeNumber(args, flag, 0, 20, QStringLiteral("a number of releases from 0 to 20"));
        } else if (flag == QStringLiteral("--keep-metadata")) {
            options.keepMetadata = true;
        } else if (flag == QStringLiteral("--verify")) {
            verify = true;
        } else {
            fail(QStringLiteral("unknown option %1 (see --help)").arg(flag));
        }
    }
    if (options.bucket.isEmpty()) fail(QStringLiteral("--bucket is required (see --help)"));
    vantle::publish::BucketOptions bucketOptions = options.bucketOptions;
    bucketOptions.cancellation = &cancellation;
    const vantle::publish::VerifyOptions where{options.bucket, options.id,    options.platform, options.baseUrl,
                                               publicKeys,     bucketOptions, options.channel};
    try {
        if (prune) {
            for (const QString& removed : vantle::publish::prune(where)) say(QStringLiteral("removed ") + removed);
            return 0;
        }
        if (verify) {
            const QStringList problems = vantle::publish::verify(where);
            for (const QString& problem : problems) say(problem);
            if (!problems.isEmpty())
                fail(QStringLiteral("the release in %1 would not install (%2 problem%3)")
                         .arg(options.bucket)
                         .arg(problems.size())
                         .arg(problems.size() == 1 ? QString() : QStringLiteral("s")));
            std::printf("ok: the release in %s is sound\n", options.bucket.toLocal8Bit().constData());
            return 0;
        }
        if (options.bundle.isEmpty()) fail(QStringLiteral("--bundle is required (see --help)"));
        const bool terminal = isatty(STDERR_FILENO);
        int lastPercent = -1;
        const auto progress = [&](const QString& step, double fraction) {
            if (!terminal) return;
            const int percent = fraction < 0 ? -1 : int(fraction * 100);
            if (percent == lastPercent && percent >= 0) return;
            lastPercent = percent;
            if (percent < 0)
                std::fprintf(stderr, "\r%s...", step.toLocal8Bit().constData());
            else
                std::fprintf(stderr, "\r%s %3d%%", step.toLocal8Bit().constData(), percent);
            std::fflush(stderr);
        };
        const auto published = vantle::publish::publish(options, progress);
        if (terminal) std::fprintf(stderr, "\r\033[K");
        for (const QString& note : published.notes) say(note);
        std::printf("published version %s\n  archive  %s\n  url      %s\n  sha256   %s\n  manifest %s\n",
                    published.version.toLocal8Bit().constData(), published.archivePath.toLocal8Bit().constData(),
                    published.url.toLocal8Bit().constData(), published.sha256.toLocal8Bit().constData(),
                    published.manifestPath.toLocal8Bit().constData());
        return 0;
    } catch (const vantle::CancelledFailure&) {
        fail(QStringLiteral("interrupted; the bucket is as it was"));
    } catch (const vantle::publish::Refused& refused) {
        refuse(refused.message());
    } catch (const vantle::StateFailure& failure) {
        fail(failure.message());
    } catch (const vantle::Failure& failure) {
        fail(failure.text());
    } catch (const std::exception& error) {
        fail(QString::fromLocal8Bit(error.what()));
    }
}
