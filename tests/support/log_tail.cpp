/*
 * Remembers where the log ended at construction, then rereads the file from there on each call and
 * splits the text into stamped entries. A file that cannot be opened yields no entries.
 */
#include "support/log_tail.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "shared/logger.h"

namespace vantle::test {

LogTail::LogTail() {
    log(QStringLiteral("-- test mark --"));  // makes sure the log file exists and is chosen
    file_ = currentLogFile().value_or(QString());
    // Measured after logging the mark, to keep the mark itself out of entries().
    offset_ = QFile(file_).size();
}

QStringList LogTail::entries() const {
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly)) return {};
    file.seek(offset_);
    return logEntries(QString::fromUtf8(file.readAll()));
}

QStringList logEntries(const QString& text) {
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT[\\d:.]+\\] "));
    QStringList entries;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // "[2025-01-02T03:04:05.678] ready" gives "ready"; an unstamped line joins the entry above
        // it, while blank lines and text before the first stamp are dropped.
        const auto match = stamp.match(line);
        if (match.hasMatch())
            entries << line.mid(match.capturedLength());
        else if (!entries.isEmpty() && !line.isEmpty())
            entries.last() += QLatin1Char('\n') + line;
    }
    return entries;
}

QStringList logEntriesOf(const QString& home) {
    QStringList entries;
    const QDir dir(home + QStringLiteral("/.vantle-store/logs/installer"));
    for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly)) entries << logEntries(QString::fromUtf8(file.readAll()));
    }
    return entries;
}

bool LogTail::has(const QString& start) const {
    for (const QString& entry : entries())
        if (entry.startsWith(start)) return true;
    return false;
}

}  // namespace vantle::test
