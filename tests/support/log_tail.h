// Reads what the process log gained since the tail was made, from the real log file.
#pragma once

#include <QString>
#include <QStringList>

namespace vantle::test {

// Entries of a log file's text, each without its "[stamp] " prefix; an entry with a
// failure keeps its following lines joined with "\n".
QStringList logEntries(const QString& text);
// Every entry of the installer logs under a home folder, oldest day first.
QStringList logEntriesOf(const QString& home);

class LogTail {
public:
    LogTail();
    // Entries appended since construction, each without its "[stamp] " prefix;
    // an entry with a failure keeps its following lines joined with "\n".
    QStringList entries() const;
    // True when some entry starts with the text.
    bool has(const QString& start) const;

private:
    QString file_;
    qint64 offset_ = 0;
};

}  // namespace vantle::test
