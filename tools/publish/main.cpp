// vantle-publish: command line for the release tooling.
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

#include "build_config.h"
#include "publish/publisher.h"
#include "publish/signing_key.h"
#include "shared/failures.h"

namespace {

const char kHelp[] =
    "usage: vantle-publish --bundle PATH/Foo.app --bucket DIR [options]\n"
    "       vantle-publish --verify --bucket DIR [--id ID] [--platform KEY] [--base-url URL]\n"
    "                      [--public-key KEY]...\n"
    "       vantle-publish keygen --out DIR\n"
    "\n"
    "Publishes an app bundle into a bucket folder the way the installer reads it: a zip\n"
    "archive with the bundle as its only top-level entry, and ID/manifest.KEY.json naming\n"
    "it with its SHA-256. The manifest is replaced only once the archive is complete.\n"
    "\n"
    "  --bundle PATH     the .app folder to publish; its Contents/Info.plist gives the version\n"
    "  --bucket DIR      the bucket folder (as served under the base URL)\n"
    "  --name NAME       display name in the manifest (default: the bundle's name without .app);\n"
    "                    the installer looks for an installed copy at NAME.app\n"
    "  --id ID           application id (default: %s)\n"
    "  --platform KEY    platform key (default: %s)\n"
    "  --base-url URL    URL under which DIR is served (default: %s)\n"
    "  --notes TEXT      release notes\n"
    "  --force           replace an already published archive of the same version with other bytes\n"
    "  --signing-key FILE  sign the release with this private key (made by keygen, mode 0600)\n"
    "  --verify          check a published release: archive present, digest, one .app, its version\n"
    "  --public-key KEY  with --verify: the release must be signed by this key (repeatable, or\n"
    "                    comma-separated as in the installer's VANTLE_RELEASE_PUBLIC_KEYS)\n"
    "\n"
    "keygen writes a new Ed25519 private key to DIR/release-signing.key (mode 0600, never\n"
    "overwritten) and prints its public key for VANTLE_RELEASE_PUBLIC_KEYS. Keep the key out\n"
    "of the bucket.\n"
    "  --help            this text\n";

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "vantle-publish: error: %s\n", message.toLocal8Bit().constData());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    vantle::publish::PublishOptions options;
    QStringList publicKeys;
    bool verify = false;
    if (!args.isEmpty() && args.first() == QStringLiteral("keygen")) {
        args.removeFirst();
        if (args.size() != 2 || args.first() != QStringLiteral("--out")) fail(QStringLiteral("usage: vantle-publish keygen --out DIR"));
        try {
            const auto key = vantle::publish::generateSigningKey(args.last());
            std::printf("private key %s (keep it out of the bucket)\npublic key  %s\n",
                        key.path.toLocal8Bit().constData(), key.publicKey.toLatin1().constData());
            return 0;
        } catch (const vantle::StateFailure& failure) {
            fail(failure.message());
        }
    }
    auto value = [&](const QString& flag) {
        if (args.isEmpty()) fail(flag + QStringLiteral(" needs a value"));
        return args.takeFirst();
    };
    while (!args.isEmpty()) {
        const QString flag = args.takeFirst();
        if (flag == QStringLiteral("--help") || flag == QStringLiteral("-h")) {
            std::printf(kHelp, vantle::config::appId, vantle::config::platformKey, vantle::config::manifestBaseUrl);
            return 0;
        } else if (flag == QStringLiteral("--bundle")) {
            options.bundle = value(flag);
        } else if (flag == QStringLiteral("--bucket")) {
            options.bucket = value(flag);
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
        } else if (flag == QStringLiteral("--force")) {
            options.force = true;
        } else if (flag == QStringLiteral("--verify")) {
            verify = true;
        } else {
            fail(QStringLiteral("unknown option %1 (see --help)").arg(flag));
        }
    }
    if (options.bucket.isEmpty()) fail(QStringLiteral("--bucket is required (see --help)"));
    try {
        if (verify) {
            const QStringList problems =
                vantle::publish::verify({options.bucket, options.id, options.platform, options.baseUrl, publicKeys});
            for (const QString& problem : problems) std::fprintf(stderr, "vantle-publish: %s\n", problem.toLocal8Bit().constData());
            if (!problems.isEmpty()) fail(QStringLiteral("the release in %1 is not sound").arg(options.bucket));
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
        std::printf("published version %s\n  archive  %s\n  url      %s\n  sha256   %s\n  manifest %s\n",
                    published.version.toLocal8Bit().constData(), published.archivePath.toLocal8Bit().constData(),
                    published.url.toLocal8Bit().constData(), published.sha256.toLocal8Bit().constData(),
                    published.manifestPath.toLocal8Bit().constData());
        return 0;
    } catch (const vantle::StateFailure& failure) {
        fail(failure.message());
    } catch (const vantle::Failure& failure) {
        fail(failure.text());
    } catch (const std::exception& error) {
        fail(QString::fromLocal8Bit(error.what()));
    }
}
