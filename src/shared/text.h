// Text helpers for outside input: strict UTF-8 and literal patterns.
#pragma once

#include <QByteArray>
#include <QString>

namespace vantle {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const QByteArray& bytes);
// Control characters as visible escapes (\n, \t, \x1b …), so outside text written
// to a line-based log cannot start a line of its own.
QString escapeControls(const QString& text);
// Escapes a literal for a POSIX extended regular expression (pkill's dialect).
QString escapeExtendedRegex(const QString& literal);

}  // namespace vantle
