#include "publish/zip_maker.h"

#include <QFileInfo>

#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/process.h"

namespace vantle::publish {

QStringList zipCommand(const QString& bundlePath, const QString& zipPath, BundleMetadata metadata) {
    const QFileInfo bundle(bundlePath);
#ifdef Q_OS_MACOS
    QStringList command{QStringLiteral("/usr/bin/ditto"), QStringLiteral("-c"), QStringLiteral("-k"),
                        QStringLiteral("--noqtn"), QStringLiteral("--noacl")};
    // Kept metadata is sequestered under __MACOSX/ and read with its file: inline "._name"
    // entries would be merged only if their file happened to be unpacked first.
    if (metadata == BundleMetadata::kept)
        command << QStringLiteral("--sequesterRsrc");
    else
        command << QStringLiteral("--norsrc") << QStringLiteral("--noextattr");
    return command << QStringLiteral("--keepParent") << bundle.absoluteFilePath() << zipPath;
#else
    (void)metadata;  // bsdtar's zip carries none of it
    return {QStringLiteral("bsdtar"),   QStringLiteral("-c"),  QStringLiteral("-f"), zipPath,
            QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-C"), bundle.absolutePath(),
            bundle.fileName()};
#endif
}

QCoro::Task<> createZip(QString bundlePath, QString zipPath, const Cancellation& cancellation,
                        BundleMetadata metadata) {
    QStringList command = zipCommand(bundlePath, zipPath, metadata);
    const QString program = command.takeFirst();
    const ProcessOutcome outcome = co_await runToCompletion(program, command, &cancellation);
    if (outcome.exitCode != 0) throw ProcessFailure(program, command, outcome.standardError);
}

}  // namespace vantle::publish
