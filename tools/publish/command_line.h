// The publisher's command line: each command's options, its help, and what it was given.
// One name per idea across commands; older spellings stay as aliases.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace vantle::publish {

// Exit statuses, as --help and README give them.
enum ExitCode : int {
    exitDone = 0,
    exitUsage = 2,    // bad usage: nothing was tried
    exitRefused = 3,  // the release would break or is not allowed: nothing was written
    exitStore = 4,    // the store (or this machine) failed: run again once it works
    exitChanged = 5,  // the bucket changed meanwhile: nothing was written; run again
};

struct OptionSyntax {
    QString name;         // "--signing-key"
    QString value;        // "FILE"; empty: a flag
    QString help;         // one paragraph, wrapped when printed
    QStringList aliases;  // older spellings, still taken
    bool repeatable = false;
};

struct CommandSyntax {
    QString name;     // "publish"
    QString summary;  // one line
    QString usage;    // the arguments after the command's name
    QString details;  // printed after the options
    std::vector<OptionSyntax> options;
};

// Thrown for bad usage; main prints it and exits 2.
struct UsageError {
    QString message;
};

class ParsedOptions {
public:
    bool has(const QString& name) const;
    // The last value given (or absent), every value given.
    std::optional<QString> value(const QString& name) const;
    QStringList values(const QString& name) const;
    // A whole number from lowest to highest, or UsageError "<name> needs <what>".
    std::optional<int> number(const QString& name, int lowest, int highest, const QString& what) const;

    std::vector<std::pair<QString, QString>> given;  // by canonical name, in order
};

// Reads args against the command's options (aliases mapped to their names). Throws
// UsageError for an unknown option, a missing value, a flag given twice that is not
// repeatable.
ParsedOptions parseOptions(const CommandSyntax& command, QStringList args);

// The command's help: usage, summary, options with their aliases, details, exit statuses.
QString helpOf(const CommandSyntax& command);
// The overview: every command with its summary, the global options, exit statuses.
QString overviewHelp(const std::vector<CommandSyntax>& commands);

}  // namespace vantle::publish
