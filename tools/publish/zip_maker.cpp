#include "publish/zip_maker.h"

#include <QFileInfo>

#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/process.h"

namespace vantle::publish {

QStringList zipCommand(const QString& bundlePath, const QString& zipPath) {
    const QFileInfo bundle(bundlePath);
#ifdef Q_OS_MACOS
    // Metadata sequestered under __MACOSX/, read with its file: inline "._name" entries
    // would be merged only if their file happened to be unpacked first.
    return {QStringLiteral("/usr/bin/ditto"),
            QStringLiteral("-c"),
            QStringLiteral("-k"),
            QStringLiteral("--sequesterRsrc"),
            QStringLiteral("--keepParent"),
            bundle.absoluteFilePath(),
            zipPath};
#else
    return {QStringLiteral("bsdtar"),   QStringLiteral("-c"),  QStringLiteral("-f"), zipPath,
            QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-C"), bundle.absolutePath(),
            bundle.fileName()};
#endif
}

QCoro::Task<> createZip(QString bundlePath, QString zipPath, const Cancellation& cancellation) {
    QStringList command = zipCommand(bundlePath, zipPath);
    const QString program = command.takeFirst();
    const ProcessOutcome outcome = co_await runToCompletion(program, command, &cancellation);
    if (outcome.exitCode != 0) throw ProcessFailure(program, command, outcome.standardError);
}

}  // namespace vantle::publish
