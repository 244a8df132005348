/*
 * Turns a command's arguments into name and value pairs and prints its help, both from the same
 * CommandSyntax table, so what is accepted and what is described stay in step. parseOptions
 * matches each argument through find and records it in ParsedOptions::given, which the accessors
 * then search in order. Aliases are resolved before anything is stored, so callers ask by an
 * option's main name only. Bad input leaves as UsageError, from parsing or later from number().
 */
#include "publish/command_line.h"

#include <algorithm>

namespace vantle::publish {
namespace {

// Words of text in lines of at most width, each after indent.
QString wrapped(const QString& text, int indent, int width = 92) {
    QString out, line;
    const QString pad(indent, QLatin1Char(' '));
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 is the joining space. With indent 6 and width 92 there is room for 86 characters:
        // a line of 80 still takes a word of 5, but a word of 6 starts the next line. A word
        // longer than the room is never split and gets a line of its own.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width - indent) {
            out += pad + line + QLatin1Char('\n');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // The loop writes a line only when the next word overflows it, so the last one is still
    // pending here; empty text yields no line at all.
    if (!line.isEmpty()) out += pad + line + QLatin1Char('\n');
    return out;
}

// Exact matches only, no abbreviations. The pointer points into command.options, so it is good
// only while that vector lives unchanged.
const OptionSyntax* find(const CommandSyntax& command, const QString& flag) {
    for (const OptionSyntax& option : command.options)
        if (option.name == flag || option.aliases.contains(flag)) return &option;
    return nullptr;
}

// The numbers repeat ExitCode in the header and must change with it. Read with fromLatin1, so keep
// the text to Latin-1 characters.
const char kExitStatuses[] =
    "Exit status: 0 done; 2 bad usage (nothing was tried); 3 refused: the release would break or is not allowed "
    "(nothing was written); 4 the store or this machine failed (run again once it works); 5 the bucket changed "
    "meanwhile (nothing was written; run again).";

}  // namespace

bool ParsedOptions::has(const QString& name) const {
    return std::any_of(given.begin(), given.end(), [&name](const auto& entry) { return entry.first == name; });
}

// A flag that takes no value yields an empty string when given, and absent when not.
std::optional<QString> ParsedOptions::value(const QString& name) const {
    std::optional<QString> last;
    for (const auto& [flag, value] : given)
        if (flag == name) last = value;
    return last;
}

QStringList ParsedOptions::values(const QString& name) const {
    QStringList all;
    for (const auto& [flag, value] : given)
        if (flag == name) all << value;
    return all;
}

// Absent stays absent, so the caller picks the default. Both bounds are allowed: with 0 to 100,
// "100" passes, while "101", "ten" and an empty value throw.
std::optional<int> ParsedOptions::number(const QString& name, int lowest, int highest, const QString& what) const {
    const std::optional<QString> text = value(name);
    if (!text) return std::nullopt;
    bool ok = false;
    const int number = text->toInt(&ok);
    if (!ok || number < lowest || number > highest) throw UsageError{name + QStringLiteral(" needs ") + what};
    return number;
}

ParsedOptions parseOptions(const CommandSyntax& command, QStringList args) {
    ParsedOptions parsed;
    while (!args.isEmpty()) {
        QString flag = args.takeFirst();
        std::optional<QString> inlineValue;
        // Splits at the first equals sign, so "--signing-key=a=b" gives the value "a=b". Arguments
        // without the two dashes stay whole.
        if (const qsizetype equals = flag.indexOf(QLatin1Char('='));
            flag.startsWith(QStringLiteral("--")) && equals > 0) {
            inlineValue = flag.mid(equals + 1);
            flag = flag.left(equals);
        }
        const OptionSyntax* option = find(command, flag);
        if (!option)
            throw UsageError{
                flag.startsWith(QLatin1Char('-'))
                    ? QStringLiteral("unknown option %1 for %2 (see vantle-publish %2 --help)").arg(flag, command.name)
                    : QStringLiteral("unexpected argument \"%1\" for %2 (see vantle-publish %2 --help)")
                          .arg(flag, command.name)};
        QString value;
        if (!option->value.isEmpty()) {
            // An inline value counts even when empty; otherwise the next argument is consumed as
            // it is, even if it starts with a dash.
            if (inlineValue) {
                value = *inlineValue;
            } else {
                if (args.isEmpty()) throw UsageError{QStringLiteral("%1 needs a value (%2)").arg(flag, option->value)};
                value = args.takeFirst();
            }
        } else if (inlineValue) {
            throw UsageError{QStringLiteral("%1 takes no value").arg(flag)};
        }
        // Compared by main name, so an option and its alias together also count as twice.
        if (!option->repeatable && parsed.has(option->name))
            throw UsageError{QStringLiteral("%1 given twice").arg(option->name)};
        parsed.given.emplace_back(option->name, value);
    }
    return parsed;
}

QString helpOf(const CommandSyntax& command) {
    QString text = QStringLiteral("usage: vantle-publish %1 %2\n\n").arg(command.name, command.usage);
    text += wrapped(command.summary, 0) + QLatin1Char('\n');
    for (const OptionSyntax& option : command.options) {
        QString head = QStringLiteral("  ") + option.name;
        if (!option.value.isEmpty()) head += QLatin1Char(' ') + option.value;
        text += head + QLatin1Char('\n');
        QString help = option.help;
        // Added before wrapping, so these notes flow on as part of the paragraph.
        if (!option.aliases.isEmpty())
            help += QStringLiteral(" (also spelled %1)").arg(option.aliases.join(QStringLiteral(", ")));
        if (option.repeatable) help += QStringLiteral(" (repeatable)");
        text += wrapped(help, 6);
    }
    if (!command.details.isEmpty()) text += QLatin1Char('\n') + wrapped(command.details, 0);
    text += QLatin1Char('\n') + wrapped(QString::fromLatin1(kExitStatuses), 0);
    return text;
}

QString overviewHelp(const std::vector<CommandSyntax>& commands) {
    QString text =
        QStringLiteral("usage: vantle-publish COMMAND [options]   (vantle-publish COMMAND --help for one)\n\n");
    text +=
        wrapped(QStringLiteral("Release tooling for the installer: publishes an app bundle into a bucket (a folder or "
                               "s3://BUCKET[/PREFIX]) the way the installer reads it, checks what a bucket serves, and "
                               "steers who gets it."),
                0);
    text += QStringLiteral("\ncommands:\n");
    // Names are padded to 11 characters to align the summaries; a longer name is not cut and would
    // push its summary right.
    for (const CommandSyntax& command : commands)
        text += QStringLiteral("  %1%2\n").arg(command.name.leftJustified(11), command.summary);
    text += QStringLiteral(
        "\nevery command takes:\n"
        "  --json     one JSON object on standard output (messages stay on standard error)\n"
        "  --help     the command's own help\n"
        "and vantle-publish --version prints the tool's version.\n\n"
        "Older spellings still work: vantle-publish --bundle … (publish), vantle-publish --verify … (verify).\n\n");
    text += wrapped(QString::fromLatin1(kExitStatuses), 0);
    return text;
}

}  // namespace vantle::publish
